T021
5
            nan
           -nan
            inf
           -inf
            0.5
