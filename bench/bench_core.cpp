// bench_core.cpp --
//
//	The core's data movers beside plain loops: scalar arithmetic, converting copies (contiguous
//	and strided) and conversion from and to nested lists.

#include "bench.hpp"
#include "ostrelTypes.hpp"

#include <vector>

// Measures four kinds of bulk data movement, each in its own block that builds its tensors, times
// the library call, times a hand-written loop doing the same work and prints the two with their
// ratio. The first three blocks use unregistered records from NewRecord, so each must hand its
// data back through Ostrel_FreeData. The last works through Tcl commands and values, where
// reference counts decide lifetimes, and its reading half needs the tensor A that is created again
// after the creation timings.
int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int n = 10000000;

    // A += scalar 1 over 10^7 doubles.
    {
        Tensor a = bench::NewRecord(interp, TENSOR_DOUBLE, { n });
        // Section bounds are inclusive, one pair per dimension, so the last index n - 1 covers all
        // n elements.
        int low[] = { 0 }, high[] = { n - 1 };
        double os = bench::Best([&] { OstrelOpScalar(interp, &a, low, high, '+', 1.0); });
        std::vector<double> v(n, 0.0);
        // The vector is not reset between runs: after the warm-up and five timed runs each element
        // has gone from 0 to 6, with the same work in each run.
        double base = bench::Best([&] {
            double *p = v.data();
            for (int i = 0; i < n; i++) {
                p[i] = p[i] + 1.0;
            }
            bench::Keep(p);
        });
        bench::Report("OstrelOpScalar += 1, 10^7 doubles", os, "plain loop", base, 1.3);
        Ostrel_FreeData(&a);
    }

    // Copy 10^7 doubles into an int tensor.
    {
        Tensor src = bench::NewRecord(interp, TENSOR_DOUBLE, { n });
        Tensor dst = bench::NewRecord(interp, TENSOR_INT, { n });
        double *s = static_cast<double *>(src.data);
        for (int i = 0; i < n; i++) {
            // Gives values of both signs with fractions, from -700.25 (i = 0) to 798.25 (i = 999),
            // all well inside the int range.
            s[i] = (i % 1000) * 1.5 - 700.25;
        }
        int low[] = { 0 }, high[] = { n - 1 };
        double os =
          bench::Best([&] { OstrelCopySection(interp, &dst, low, high, &src, low, high); });
        std::vector<int32_t> d(n);
        double base = bench::Best([&] {
            for (int i = 0; i < n; i++) {
                // Converts through the library's own element trait instead of a bare cast, so the
                // loop pays for a conversion too.
                d[i] = ostrel::ElemTraits<int32_t>::FromDouble(s[i]);
            }
            bench::Keep(d.data());
        });
        bench::Report("OstrelCopySection 10^7 doubles -> int", os, "plain loop", base, 1.5);
        Ostrel_FreeData(&src);
        Ostrel_FreeData(&dst);
    }

    // Copy one column of a 4000 x 4000 double tensor into an int vector.
    {
        const int m = 4000;
        Tensor src = bench::NewRecord(interp, TENSOR_DOUBLE, { m, m });
        Tensor dst = bench::NewRecord(interp, TENSOR_INT, { m });
        double *s = static_cast<double *>(src.data);
        for (int i = 0; i < m * m; i++) {
            s[i] = (i % 977) * 0.75;
        }
        // The source section runs over all rows with the second index held at 17, which picks 4000
        // elements to match the one-dimensional destination.
        int sl[] = { 0, 17 }, sh[] = { m - 1, 17 }, dl[] = { 0 }, dh[] = { m - 1 };
        // One column is only 4000 elements, so a timed run repeats the copy 200 times, 800000
        // elements in all, on both sides.
        const int reps = 200;
        double os = bench::Best([&] {
            for (int r = 0; r < reps; r++) {
                OstrelCopySection(interp, &dst, dl, dh, &src, sl, sh);
            }
        });
        std::vector<int32_t> d(m);
        double base = bench::Best([&] {
            for (int r = 0; r < reps; r++) {
                // Storage is row-major, so neighbours in a column lie m doubles apart: row 2 of
                // column 17 is s[2 * 4000 + 17] = s[8017].
                const double *col = s + 17;
                for (int i = 0; i < m; i++) {
                    d[i] = ostrel::ElemTraits<int32_t>::FromDouble(col[i * m]);
                }
                // The barrier sits inside the repeat loop; after it, the compiler could merge the
                // 200 identical passes into one.
                bench::Keep(d.data());
            }
        });
        bench::Report("OstrelCopySection column of 4000x4000 -> int, x200",
                      os,
                      "plain strided loop",
                      base,
                      1.5);
        Ostrel_FreeData(&src);
        Ostrel_FreeData(&dst);
    }

    // Nested lists of 1000 x 1000 doubles, both ways.
    {
        const int m = 1000;
        Tcl_Obj *rows = Tcl_NewListObj(0, nullptr);
        for (int i = 0; i < m; i++) {
            Tcl_Obj *row = Tcl_NewListObj(0, nullptr);
            for (int j = 0; j < m; j++) {
                Tcl_ListObjAppendElement(nullptr, row, Tcl_NewDoubleObj(i * 0.5 + j * 0.25));
            }
            Tcl_ListObjAppendElement(nullptr, rows, row);
        }
        // This reference belongs to the block itself. The loop over words takes a second one,
        // because rows is also the last word, and both are released at the end.
        Tcl_IncrRefCount(rows);
        Tcl_Obj *words[] = { Tcl_NewStringObj("ostrel::create", -1),
                             Tcl_NewStringObj("A", -1),
                             Tcl_NewStringObj("-initial", -1),
                             rows };
        // Tcl_EvalObjv expects its caller to hold references to the words, and these must outlive
        // many evaluations.
        for (Tcl_Obj *w : words) {
            Tcl_IncrRefCount(w);
        }
        double os = bench::Best([&] {
            if (Tcl_EvalObjv(interp, 4, words, 0) != TCL_OK) {
                std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
                std::exit(1);
            }
            // Frees the name so that the next run can create A again; the removal is part of the
            // measured time, as Tcl_Free is in the baseline.
            Tcl_DeleteCommand(interp, "A");
        });
        double base = bench::Best([&] {
            double *block = reinterpret_cast<double *>(Tcl_Alloc(sizeof(double) * m * m));
            int nrows;
            Tcl_Obj **rowv;
            Tcl_ListObjGetElements(nullptr, rows, &nrows, &rowv);
            double *p = block;
            for (int i = 0; i < nrows; i++) {
                int ncols;
                Tcl_Obj **colv;
                Tcl_ListObjGetElements(nullptr, rowv[i], &ncols, &colv);
                for (int j = 0; j < ncols; j++) {
                    Tcl_GetDoubleFromObj(nullptr, colv[j], p++);
                }
            }
            bench::Keep(block);
            Tcl_Free(reinterpret_cast<char *>(block));
        });
        bench::Report(
          "ostrel::create -initial 1000x1000 doubles", os, "ListObjGetElements loop", base, 1.5);

        bench::Eval(interp, "");
        // The last timed run deleted A, so it is made once more for the reading test.
        Tcl_EvalObjv(interp, 4, words, 0);
        Tcl_Obj *read[] = { Tcl_NewStringObj("A", -1) };
        Tcl_IncrRefCount(read[0]);
        double ro = bench::Best([&] {
            Tcl_EvalObjv(interp, 1, read, 0);
            // Drops the list inside the timed run, so each run pays for freeing what it built; the
            // baseline does the same.
            Tcl_ResetResult(interp);
        });
        Tensor *a = Ostrel_Lookup(interp, "A");
        const double *data = static_cast<const double *>(a->data);
        double rb = bench::Best([&] {
            std::vector<Tcl_Obj *> rowObjs(m), elems(m);
            for (int i = 0; i < m; i++) {
                for (int j = 0; j < m; j++) {
                    elems[j] = Tcl_NewDoubleObj(data[i * m + j]);
                }
                // The new list takes its own references to the elements, so the elems array can be
                // refilled for the next row.
                rowObjs[i] = Tcl_NewListObj(m, elems.data());
            }
            Tcl_SetObjResult(interp, Tcl_NewListObj(m, rowObjs.data()));
            Tcl_ResetResult(interp);
        });
        bench::Report(
          "reading A (1000x1000 doubles) as a nested list", ro, "NewDoubleObj+NewListObj", rb, 1.5);
        Tcl_DecrRefCount(read[0]);
        for (Tcl_Obj *w : words) {
            Tcl_DecrRefCount(w);
        }
        Tcl_DecrRefCount(rows);
    }
    Tcl_DeleteInterp(interp);
    return 0;
}
