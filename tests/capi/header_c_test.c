/* Proves that the public header is valid C: this file is compiled as C99. */

#include "ostrel.h"

int OstrelHeaderIsC(void);

int
OstrelHeaderIsC(void)
{
    Tensor t;
    t.type = TENSOR_UNSIGNED;
    t.order = MAX_TENSOR_ORDER;
    t.data = 0;
    return (int)sizeof(t.dims) / (int)sizeof(int) == MAX_TENSOR_ORDER && t.type == 5;
}
