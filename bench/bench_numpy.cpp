// bench_numpy.cpp --
//
//	The package beside NumPy, row by row, in the same run. Each row is a Tcl script run
//	through the package (what a user times) and the NumPy statement that does the same work,
//	timed by a NumPy peer process (numpy_peer.py) on the same data: the inputs are made by NumPy
//	and read by the package from .npy files. The rounds alternate, package then NumPy; each
//	round takes each side's best of a few runs, and the row prints both sides' median times, the
//	median of the per-round ratios and their spread (lowest and highest ratio).
//
//	The peer is the system's python3 with Debian's numpy (OSTREL_BENCH_PYTHON names another);
//	without it the program says so and stops. The peer runs with OpenBLAS's thread count set to
//	the row's (one peer for 1 thread, one for all cores), and without OPENBLAS_CORETYPE and
//	OPENBLAS_L2_SIZE, which some machines set to keep old OpenBLAS builds safe and which slow a
//	current one: the kernel it runs is printed. "All cores" is every processor the process may
//	run on. NumPy's element-wise functions run on one thread whatever the count.

#include "bench.hpp"

#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace {

// One NumPy peer process and the pipes to it.
class Peer
{
  public:
    // Starts the script with its standard input and output tied to two pipes. If a pipe or the
    // spawn fails, both streams stay null and Alive() reports false, so a caller must check that
    // before the first Ask.
    Peer(const std::string &python, const std::string &script, int threads)
    {
        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) {
            return;
        }
        // The peer's environment: the BLAS thread count of the row, no core-type override.
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            std::string var = *e;
            // Each name is matched with its "=" so that a longer variable name with the same
            // beginning is kept. The old thread counts are dropped because they are appended anew
            // below, and a name given twice would leave the choice to the reader.
            if (var.rfind("OPENBLAS_CORETYPE=", 0) == 0 || var.rfind("OPENBLAS_L2_SIZE=", 0) == 0 ||
                var.rfind("OPENBLAS_NUM_THREADS=", 0) == 0 ||
                var.rfind("OMP_NUM_THREADS=", 0) == 0) {
                continue;
            }
            env.push_back(var);
        }
        env.push_back("OPENBLAS_NUM_THREADS=" + std::to_string(threads));
        env.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
        // These pointers reach into the strings of env, so env must not change from here until the
        // spawn is done. The null pointer added last marks the end of the list.
        std::vector<char *> envp;
        for (std::string &var : env) {
            envp.push_back(var.data());
        }
        envp.push_back(nullptr);
        // The argument list wants writable characters, hence local copies of the two constant
        // strings.
        std::string py = python, sc = script;
        char *argv[] = { py.data(), sc.data(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the read end of one pipe becomes standard input and the write end of the
        // other becomes standard output. The two ends that belong to this process are closed
        // there.
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        posix_spawn_file_actions_addclose(&actions, toPeer[1]);
        posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
        int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // This process must give up the child's ends. If it kept fromPeer[1] open, a peer that
        // died would never produce an end of file, and Ask would wait forever.
        close(toPeer[0]);
        close(fromPeer[1]);
        // posix_spawn returns its error number directly. After a failure the value in pid_ cannot
        // be relied on, so it is reset to keep the destructor from waiting for a process that was
        // not started.
        if (rc != 0) {
            close(toPeer[1]);
            close(fromPeer[0]);
            pid_ = -1;
            return;
        }
        out_ = fdopen(toPeer[1], "w");
        in_ = fdopen(fromPeer[0], "r");
    }
    // The order matters: closing out_ flushes the "quit" line, and only then can waitpid expect
    // the peer to end. Waiting also reaps the process so that no zombie is left.
    ~Peer()
    {
        if (out_) {
            std::fputs("quit\n", out_);
            std::fclose(out_);
        }
        if (in_) {
            std::fclose(in_);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that the pipes were set up. A peer that started and then stopped is noticed by
    // Ask, as an empty answer.
    bool Alive() const { return in_ && out_; }

    // Sends one line and reads the answer; false (with the message) on an error answer.
    bool Ask(const std::string &word, const std::string &rest, std::string *answer)
    {
        std::string line = word + " " + rest;
        // The exchange is one line each way, so the line breaks of a Python script travel as \x01.
        // A setup of "a = 1\nb = 2" is sent as one line with \x01 between the statements.
        for (char &c : line) {
            c = c == '\n' ? '\x01' : c;
        }
        std::fprintf(out_, "%s\n", line.c_str());
        // A stream on a pipe is fully buffered. Without the flush the request could stay here
        // while both processes wait for each other.
        std::fflush(out_);
        std::string got;
        int c;
        while ((c = std::fgetc(in_)) != EOF && c != '\n') {
            got += static_cast<char>(c);
        }
        // The answer is what follows "ok" and one separator: "ok 0.0123" gives "0.0123", and a
        // bare "ok" gives an empty string. Any other text is handed back whole as the error
        // message.
        if (got.rfind("ok", 0) == 0) {
            *answer = got.size() > 3 ? got.substr(3) : "";
            return true;
        }
        *answer = got.empty() ? "the NumPy peer stopped" : got;
        return false;
    }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
};

// One row: the data and the timed work on both sides. Python code sees DIR (the folder of the
// row's files) and np; Tcl scripts see $dir. pyAfter runs after tclSetup (for files the package
// writes). A pre step runs before every timed run, untimed.
struct Row
{
    // Printed in the table, matched by OSTREL_BENCH_ROWS and used as the key of the package
    // medians. Rows that differ only in their thread count share a label.
    std::string label;
    int threads; // 0: all cores
    std::string pySetup, tclSetup, pyAfter;
    std::string tclPre, tclBody;
    std::string pyPre, pyBody;
    double goal; // the ratio aimed at; 0 for none
};

// Python that makes array `name` and saves it for the package, and the Tcl that reads it.
std::string
PyArray(const std::string &name, const std::string &make)
{
    // The array stays in the peer under its name while the package gets it from the file, so both
    // work on equal data. PyArray("a", "np.ones(3)") gives "a = np.ones(3)" and a save to a.npy.
    // The closing line break lets further statements be appended.
    return name + " = " + make + "\nnp.save(DIR + '/" + name + ".npy', " + name + ")\n";
}

// Reads the file that PyArray saved under the same name; $dir is left in the text for Tcl to
// substitute. Two tensors may come from one file, as A0 and A do in the apply rows.
std::string
TclArray(const std::string &tensor, const std::string &name)
{
    // Through a binary channel: the data need not wait for the .npy reader's own rows.
    return "set f [open $dir/" + name + ".npy rb]\nostrel::create " + tensor +
           " -initchannel $f\nclose $f\n";
}

// Uniform("4000", -1, 1, 3) gives "np.random.default_rng(3).uniform(-1, 1, 4000)". The fixed seed
// repeats the data from run to run. A second operand takes another seed, since the same seed,
// range and shape would make it equal to the first. Seventeen digits carry the bounds over
// exactly.
std::string
Uniform(const std::string &shape, double lo, double hi, int seed = 1)
{
    char buf[160];
    std::snprintf(buf,
                  sizeof(buf),
                  "np.random.default_rng(%d).uniform(%.17g, %.17g, %s)",
                  seed,
                  lo,
                  hi,
                  shape.c_str());
    return buf;
}

// The upper bound is text so that it can be a Python expression such as 2**32. It is exclusive:
// uint8 with "256" covers 0 to 255.
std::string
Integers(const std::string &shape, const std::string &dtype, const std::string &high, int seed = 2)
{
    return "np.random.default_rng(" + std::to_string(seed) + ").integers(0, " + high + ", " +
           shape + ", dtype=np." + dtype + ")";
}

// Rows are filled by position: label, threads, pySetup, tclSetup, pyAfter, tclPre, tclBody, pyPre,
// pyBody, goal. An empty string stands for a step the row does not have, so none may be left out
// in the middle.
std::vector<Row>
Rows()
{
    std::vector<Row> rows;
    // The same shape in Python's and in Tcl's notation; the two must change together. 1000 x 10000
    // makes the 10^7 elements named in the labels.
    const char *const m10 = "(1000, 10000)";
    const std::string tcl10 = "{1000 10000}";

    for (int threads : { 1, 0 }) {
        for (int n : { 256, 512, 1024, 2048, 4096 }) {
            std::string sh = "(" + std::to_string(n) + ", " + std::to_string(n) + ")";
            std::string ns = std::to_string(n);
            // The result exists on both sides before the timing starts, and out=c makes NumPy
            // reuse it, so the row measures the product and not the allocation. The second operand
            // uses seed 3 to differ from the first.
            rows.push_back({ "multensor " + ns + "^2 double",
                             threads,
                             PyArray("a", Uniform(sh, -1, 1)) +
                               PyArray("b", Uniform(sh, -1, 1, 3)) + "c = np.empty(" + sh + ")",
                             TclArray("A", "a") + TclArray("B", "b") + "ostrel::create C -size {" +
                               ns + " " + ns + "}",
                             "",
                             "",
                             "C = multensor A B {1 0}",
                             "",
                             "np.matmul(a, b, out=c)",
                             threads == 1 ? 1.1 : 1.2 });
        }
        // The same small product written in index notation.
        rows.push_back(
          { "expr C(i,k)=A(i,j)*B(j,k) 256^2 double",
            threads,
            PyArray("a", Uniform("(256, 256)", -1, 1)) +
              PyArray("b", Uniform("(256, 256)", -1, 1, 3)) + "c = np.empty((256, 256))",
            TclArray("A", "a") + TclArray("B", "b") + "ostrel::create C -size {256 256}",
            "",
            "",
            "ostrel::expr {C(i,k) = A(i,j)*B(j,k)}",
            "",
            "np.matmul(a, b, out=c)",
            threads == 1 ? 1.1 : 1.2 });
    }

    std::string ab10 =
      PyArray("a", Uniform(m10, -1000, 1000)) + PyArray("b", Uniform(m10, -1000, 1000, 3));
    std::string tclAb10 = TclArray("A", "a") + TclArray("B", "b");
    // The first touch of fresh memory alone: a new tensor is cleared, as np.ones fills.
    rows.push_back({ "fresh block: create -size 10^7 doubles (vs ones)",
                     1,
                     "",
                     "",
                     "",
                     "",
                     "ostrel::create X -size 10000000\nrename X {}",
                     "",
                     "x = np.ones(10**7)",
                     1.2 });
    rows.push_back({ "expr C(i,j)=A(i,j)+B(i,j) 10^7",
                     1,
                     ab10,
                     tclAb10 + "ostrel::create C -size " + tcl10,
                     "",
                     "",
                     "ostrel::expr {C(i,j) = A(i,j) + B(i,j)}",
                     "",
                     "c = a + b",
                     1.2 });
    // A reversed slice in NumPy is only a view, so .copy() is what makes it move the data. The
    // assignment to a needs "global" wherever the text runs inside a function, or it would make a
    // local name.
    rows.push_back({ "flipindices {1} 10^7",
                     1,
                     PyArray("a", Uniform(m10, -1000, 1000)),
                     TclArray("A", "a"),
                     "",
                     "",
                     "A flipindices {1}",
                     "",
                     "global a\na = a[:, ::-1].copy()",
                     1.2 });
    // Each timed insert must start from 1000 rows. The new rows land at 500 to 509, which are the
    // ones the pre step deletes again. Before the first run A has exactly 1000 rows, so the test
    // fails and nothing is deleted; later runs find 1010.
    rows.push_back({ "insert 10 rows after row 499 of 1000 x 10^4",
                     1,
                     PyArray("a", Uniform(m10, -1000, 1000)) + "z = np.zeros((10, 10000))",
                     TclArray("A", "a"),
                     "",
                     "if {[lindex [A dimensions] 0] > 1000} {A delete 0 {500 501 502 503 504 505 "
                     "506 507 508 509}}",
                     "A insert 10 0 after 499",
                     "",
                     "r = np.concatenate((a[:500], z, a[500:]))",
                     1.2 });
    // The package writes a.t in tclSetup, so the peer can measure it only in pyAfter. The data are
    // the last 8 * 10^7 bytes, and whatever comes before them is the header that fromfile skips.
    rows.push_back({ "binary tensor file read, 10^7 doubles (vs fromfile)",
                     1,
                     PyArray("a", Uniform("10000000", -1000, 1000)),
                     TclArray("A", "a") + "A write $dir/a.t\nrename A {}",
                     "off = os.path.getsize(DIR + '/a.t') - 8 * 10**7",
                     "",
                     "ostrel::create X -initfile $dir/a.t\nrename X {}",
                     "",
                     "x = np.fromfile(DIR + '/a.t', dtype='<f8', offset=off)",
                     1.2 });
    for (int kind : { 5, 6 }) {
        // P5 holds one sample for a pixel and P6 three, so the P6 file carries 48,000,000 data
        // bytes. The doubled backslashes reach Python as escapes inside the bytes literal, while
        // the single ones separate statements. The header comes to 3 + 10 + 4 = 17 bytes, which
        // fromfile skips as len(hdr).
        std::string k = std::to_string(kind), samples = kind == 6 ? "3" : "1";
        rows.push_back(
          { "raw P" + k + " read 4000 x 4000 (vs fromfile)",
            1,
            "hdr = b'P" + k + "\\n4000 4000\\n255\\n'\npix = " +
              Integers("4000 * 4000 * " + samples, "uint8", "256") +
              "\nopen(DIR + '/im.pnm', "
              "'wb').write(hdr + "
              "pix.tobytes())",
            "",
            "",
            "",
            "ostrel::create X -initfile $dir/im.pnm\nrename X {}",
            "",
            "x = np.fromfile(DIR + '/im.pnm', np.uint8, offset=len(hdr)).reshape(4000, 4000" +
              (kind == 6 ? std::string(", 3)") : std::string(")")),
            1.2 });
    }

    // The next two rows share these inputs and compare two package spellings of the outer product
    // with the same NumPy call.
    std::string uv = PyArray("u", Uniform("4000", -1, 1)) +
                     PyArray("v", Uniform("4000", -1, 1, 3)) + "c = np.empty((4000, 4000))";
    std::string tclUv =
      TclArray("U", "u") + TclArray("V", "v") + "ostrel::create C -size {4000 4000}";
    rows.push_back({ "expr C(i,j)=U(i)*V(j) 4000^2 (vs outer)",
                     1,
                     uv,
                     tclUv,
                     "",
                     "",
                     "ostrel::expr {C(i,j) = U(i)*V(j)}",
                     "",
                     "np.outer(u, v, out=c)",
                     1.0 });
    rows.push_back({ "C = outer U V 4000^2",
                     1,
                     uv,
                     tclUv,
                     "",
                     "",
                     "C = outer U V",
                     "",
                     "np.outer(u, v, out=c)",
                     1.0 });

    // The name serves only the label. The dtype and the exclusive upper bound go to Integers, so
    // the values span the type's range from zero up.
    struct IntType
    {
        const char *name, *dtype, *high;
    };
    for (const IntType &t : { IntType{ "byte", "uint8", "256" },
                              IntType{ "short", "uint16", "65536" },
                              IntType{ "unsigned", "uint32", "2**32" },
                              IntType{ "int", "int32", "2**31" } }) {
        // Both sides add in place, so the values move on by 3 with each run. NumPy's integer
        // arrays wrap around: a uint8 of 255 becomes 2.
        rows.push_back({ std::string(t.name) + " += scalar 3, 10^7",
                         1,
                         PyArray("a", Integers("10000000", t.dtype, t.high)),
                         TclArray("A", "a"),
                         "",
                         "",
                         "A += scalar 3",
                         "",
                         "global a\na += 3",
                         1.5 });
    }
    // A byte target and a double tensor: stored with the byte conversion, or added first.
    for (const char *op : { "=", "+=" }) {
        // "=" has its terminating zero at index 1, while "+=" has "=" there, so this is true only
        // for the adding form.
        bool add = op[1] != 0;
        // The doubles stay below 256, so plain storing keeps them within a byte. np.add refuses by
        // default to put a float result into a uint8 array, hence casting='unsafe'.
        rows.push_back(
          { std::string("byte ") + op + " tensor double, 10^7",
            1,
            PyArray("d", Uniform("10000000", 0, 255.99)) + "b = np.zeros(10000000, np.uint8)",
            TclArray("D", "d") + "ostrel::create B -type byte -size 10000000",
            "",
            "",
            std::string("B ") + op + " tensor D",
            "",
            add ? "np.add(b, d, out=b, casting='unsafe')" : "b[...] = d",
            1.5 });
    }

    for (int threads : { 1, 0 }) {
        for (const char *f : { "sin", "exp", "sqrt", "floor" }) {
            // The square root gets inputs from 0 to 100 because a negative one would give NaN. The
            // others get -20 to 20, where exp stays finite, at about 4.9e8 at most.
            bool positive = std::strcmp(f, "sqrt") == 0;
            // The package overwrites A, so the untimed pre step restores it from A0. Without it,
            // repeated exp would soon overflow, and repeated sqrt would drift towards 1. NumPy
            // writes to r and leaves a as it was, so it needs no pre step.
            rows.push_back(
              { std::string("apply ") + f + ", 10^7",
                threads,
                PyArray("a", Uniform("10000000", positive ? 0 : -20, positive ? 100 : 20)) +
                  "r = np.empty(10000000)",
                TclArray("A0", "a") + TclArray("A", "a"),
                "",
                "A = tensor A0",
                std::string("A apply ") + f,
                "",
                std::string("np.") + f + "(a, out=r)",
                1.2 });
        }
    }

    // The first member is only for the label; the second picks the generator below, where anything
    // but "f8" means uint8 data.
    struct NpyType
    {
        const char *descr, *make;
    };
    for (const NpyType &t : { NpyType{ "<f8", "f8" }, NpyType{ "|u1", "u1" } }) {
        std::string make = std::strcmp(t.make, "f8") == 0 ? Uniform("10000000", -1000, 1000)
                                                          : Integers("10000000", "uint8", "256");
        // Each side writes its own file, so neither replaces the other's. From the second run on,
        // both overwrite an existing file.
        rows.push_back({ std::string(".npy write ") + t.descr + ", 10^7",
                         1,
                         PyArray("a", make),
                         TclArray("A", "a"),
                         "",
                         "",
                         "A write $dir/out.npy npy",
                         "",
                         "np.save(DIR + '/out-np.npy', a)",
                         1.2 });
        // Both sides load the file that pySetup saved, so the package needs no setup. Deleting X
        // belongs to the timed script, which gives every run a new tensor to fill.
        rows.push_back({ std::string(".npy read ") + t.descr + ", 10^7",
                         1,
                         PyArray("a", make),
                         "",
                         "",
                         "",
                         "ostrel::create X -initfile $dir/a.npy\nrename X {}",
                         "",
                         "x = np.load(DIR + '/a.npy')",
                         1.2 });
    }

    for (int threads : { 1, 0 }) {
        for (int n : { 4000, 1000 }) {
            std::string ns = std::to_string(n), sh = "(" + ns + ", " + ns + ")";
            // The three rows below share this data. The matrix is square, so one vector x fits on
            // either side of it, and y is made beforehand for use as out=.
            std::string data = PyArray("a", Uniform(sh, -1, 1)) +
                               PyArray("x", Uniform(ns, -1, 1, 3)) + "y = np.empty(" + ns + ")";
            std::string tclData =
              TclArray("A", "a") + TclArray("X", "x") + "ostrel::create Y -size " + ns;
            const double goal = threads == 1 ? 1.2 : 1.5;
            rows.push_back({ "matrix x vector " + ns + "^2",
                             threads,
                             data,
                             tclData,
                             "",
                             "",
                             "Y = multensor A X {1 0}",
                             "",
                             "np.dot(a, x, out=y)",
                             goal });
            // The index pair differs from the row above: here the first index of the matrix is
            // summed, as in np.dot(x, a), which walks down columns of row-ordered data.
            rows.push_back({ "vector x matrix " + ns + "^2",
                             threads,
                             data,
                             tclData,
                             "",
                             "",
                             "Y = multensor X A {0 0}",
                             "",
                             "np.dot(x, a, out=y)",
                             goal });
            rows.push_back({ "expr Y(i)=A(i,j)*X(j) " + ns + "^2",
                             threads,
                             data,
                             tclData,
                             "",
                             "",
                             "ostrel::expr {Y(i) = A(i,j)*X(j)}",
                             "",
                             "np.dot(a, x, out=y)",
                             goal });
        }
    }

    // A vector of ones lets the index notation express a sum. With a row of 2, -1, 4 the products
    // with O add up to 5, the plain row sum. The contraction rows do not use O.
    std::string sums = PyArray("a", Uniform("(4000, 4000)", -1, 1)) + "o = np.ones(4000)\n" +
                       "np.save(DIR + '/o.npy', o)\ns = np.empty(4000)";
    std::string tclSums = TclArray("A", "a") + TclArray("O", "o") + "ostrel::create S -size 4000";
    rows.push_back({ "row sums 4000^2: S = contraction A {1}",
                     1,
                     sums,
                     tclSums,
                     "",
                     "",
                     "S = contraction A {1}",
                     "",
                     "a.sum(axis=1, out=s)",
                     1.2 });
    rows.push_back({ "row sums 4000^2: expr S(i) = A(i,j)*O(j)",
                     1,
                     sums,
                     tclSums,
                     "",
                     "",
                     "ostrel::expr {S(i) = A(i,j)*O(j)}",
                     "",
                     "a.sum(axis=1, out=s)",
                     1.2 });
    rows.push_back({ "column sums 4000^2: S = contraction A {0}",
                     1,
                     sums,
                     tclSums,
                     "",
                     "",
                     "S = contraction A {0}",
                     "",
                     "a.sum(axis=0, out=s)",
                     1.2 });
    // Summing over i leaves j, so this is the column sum, matched with axis=0. O works for both
    // directions because the matrix is square.
    rows.push_back({ "column sums 4000^2: expr S(j) = A(i,j)*O(i)",
                     1,
                     sums,
                     tclSums,
                     "",
                     "",
                     "ostrel::expr {S(j) = A(i,j)*O(i)}",
                     "",
                     "a.sum(axis=0, out=s)",
                     1.2 });

    std::string mm = PyArray("a", Uniform("(1000, 1000)", -1000, 1000));
    rows.push_back({ "minmax 10^6 (vs min, max)",
                     1,
                     mm,
                     TclArray("A", "a"),
                     "",
                     "",
                     "A minmax",
                     "",
                     "r = (a.min(), a.max())",
                     1.2 });
    // argmin and argmax return positions in the flattened array. unravel_index turns them into row
    // and column: in a 1000 x 1000 array, 1234 becomes (1, 234).
    rows.push_back({ "minmax -indices 10^6 (vs argmin, argmax)",
                     1,
                     mm,
                     TclArray("A", "a"),
                     "",
                     "",
                     "A minmax -indices",
                     "",
                     "r = (np.unravel_index(a.argmin(), a.shape), np.unravel_index(a.argmax(), "
                     "a.shape))",
                     1.2 });

    // 50,000 doubles take 400,000 bytes, so a row's two operands need 800,000. The factors in b
    // lie close to 1 because A is multiplied in place again and again. After the most runs main
    // makes, 1 + 9 * 200 = 1801, a factor of 1.001 has grown to only about 6.
    std::string cache =
      PyArray("a", Uniform("50000", -1, 1)) + PyArray("b", Uniform("50000", 0.999, 1.001, 3));
    std::string tclCache = TclArray("A", "a") + TclArray("B", "b");
    rows.push_back({ "in cache: A += tensor B, 5 x 10^4 doubles",
                     1,
                     cache,
                     tclCache,
                     "",
                     "",
                     "A += tensor B",
                     "",
                     "np.add(a, b, out=a)",
                     1.1 });
    rows.push_back({ "in cache: A *= tensor B, 5 x 10^4 doubles",
                     1,
                     cache,
                     tclCache,
                     "",
                     "",
                     "A *= tensor B",
                     "",
                     "np.multiply(a, b, out=a)",
                     1.1 });
    rows.push_back({ "in cache: byte = tensor double, 5 x 10^4",
                     1,
                     cache + "y = np.zeros(50000, np.uint8)",
                     tclCache + "ostrel::create Y -type byte -size 50000",
                     "",
                     "",
                     "Y = tensor B",
                     "",
                     "y[...] = b",
                     1.5 });

    std::string big =
      PyArray("a", Uniform("10000000", -1, 1)) + PyArray("b", Uniform("10000000", 0.999, 1.001, 3));
    std::string tclBig = TclArray("A", "a") + TclArray("B", "b");
    // This row and the next have no goal of their own. Main looks up their labels by exact text to
    // compare division with addition, so a change of wording here must be made there too.
    rows.push_back({ "A += tensor B, 10^7",
                     1,
                     big,
                     tclBig,
                     "",
                     "",
                     "A += tensor B",
                     "",
                     "np.add(a, b, out=a)",
                     0 });
    rows.push_back({ "A /= tensor B, 10^7",
                     1,
                     big,
                     tclBig,
                     "",
                     "",
                     "A /= tensor B",
                     "",
                     "np.divide(a, b, out=a)",
                     0 });

    // Neighbours in a column lie 4000 * 8 = 32,000 bytes apart, so these rows measure strided
    // reads. The arrays c and s receive one column and a hundred columns.
    std::string cols = PyArray("a", Uniform("(4000, 4000)", -1, 1)) +
                       "c = np.empty(4000)\ns = np.empty((4000, 100))";
    std::string tclCols =
      TclArray("A", "a") + "ostrel::create C -size 4000\nostrel::create S -size {4000 100}";
    rows.push_back({ "column copy: C = tensor A section {* 7}, 4000^2",
                     1,
                     cols,
                     tclCols,
                     "",
                     "",
                     "C = tensor A section {* 7}",
                     "",
                     "c[...] = a[:, 7]",
                     1.5 });
    // The section bounds include both ends, so {100 199} is the same hundred columns as Python's
    // 100:200.
    rows.push_back({ "columns: S = tensor A section {* {100 199}}",
                     1,
                     cols,
                     tclCols,
                     "",
                     "",
                     "S = tensor A section {* {100 199}}",
                     "",
                     "s[...] = a[:, 100:200]",
                     1.5 });
    return rows;
}

double
Now()
{
    // The steady clock does not jump when the system time is set. Its starting point is arbitrary,
    // so only differences between two calls mean anything; they are in seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The package side of a row: the best of reps runs, each after the untimed pre step.
double
TclBest(Tcl_Interp *interp, Tcl_Obj *pre, Tcl_Obj *body, int reps)
{
    // A result of -1 means that a script failed and the interpreter's result holds the message. A
    // null pre means no pre step. With reps below 1 the starting value 1e300 would come back, so
    // callers pass at least 1.
    double best = 1e300;
    for (int r = 0; r < reps; r++) {
        if (pre && Tcl_EvalObjEx(interp, pre, 0) != TCL_OK) {
            return -1;
        }
        // The clock is read after the pre step, which keeps the restoring of inputs out of the
        // measured time.
        double t0 = Now();
        if (Tcl_EvalObjEx(interp, body, 0) != TCL_OK) {
            return -1;
        }
        best = std::min(best, Now() - t0);
    }
    return best;
}

// The row's label filter: OSTREL_BENCH_ROWS, a substring that a row's label must hold.
bool
Wanted(const Row &row)
{
    // An unset or empty variable lets every row through. The match is case-sensitive.
    const char *want = std::getenv("OSTREL_BENCH_ROWS");
    return !want || !*want || row.label.find(want) != std::string::npos;
}

} // namespace

int
main()
{
    const char *pyEnv = std::getenv("OSTREL_BENCH_PYTHON");
    // This must be a path: neither access nor posix_spawn searches PATH for a bare name.
    std::string python = pyEnv && *pyEnv ? pyEnv : "/usr/bin/python3";
    std::string script = std::string(OSTREL_BENCH_DIR) + "/numpy_peer.py";
    int all = bench::Processors();

    std::map<int, std::unique_ptr<Peer>> peers;
    // Peers start when a row first needs their thread count and then serve later rows. With one
    // processor, "all cores" is also 1, so both kinds of row share a peer. They are stopped when
    // the map goes out of scope at the end of main.
    auto peerFor = [&](int threads) -> Peer * {
        auto &p = peers[threads];
        if (!p) {
            p = std::make_unique<Peer>(python, script, threads);
            std::string info;
            if (!p->Alive() || !p->Ask("info", "", &info)) {
                return nullptr;
            }
            std::printf(
              "NumPy peer, %d thread%s: %s\n", threads, threads == 1 ? "" : "s", info.c_str());
        }
        return p.get();
    };
    // Asking for the one-thread peer first finds out whether NumPy works before any folder or data
    // is made. The exit code is 0, so a machine without NumPy does not count as a failed run.
    if (access(python.c_str(), X_OK) != 0 || !peerFor(1)) {
        std::printf("no NumPy column: %s with numpy is not there\n", python.c_str());
        return 0;
    }

    std::string dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                      std::string("/ostrel-bench-numpy-") + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    Tcl_Interp *interp = bench::NewInterp();
    // Set at global level, where the row scripts read it as $dir and dropAll as $::dir.
    Tcl_SetVar(interp, "dir", dir.c_str(), 0);
    // Rows reuse the names A, B, C and so on, so the tensors and files of one row must be gone
    // before the next is set up. With -nocomplain an empty folder gives an empty list in place of
    // an error.
    bench::Eval(interp,
                "proc dropAll {} {foreach c [info commands] {if {[ostrel::exists $c]} {rename $c "
                "{}}}; file delete {*}[glob -nocomplain $::dir/*]}");

    std::printf("all cores: %d; rounds alternate ostrel, NumPy; times are medians of each round's "
                "best; ratio = ostrel / NumPy, median of the rounds [lowest highest]\n",
                all);
    std::printf("%-52s %4s %11s %11s %7s %15s %6s\n",
                "row",
                "thr",
                "ostrel ms",
                "NumPy ms",
                "ratio",
                "spread",
                "goal");
    std::fflush(stdout);
    std::map<std::string, double> packageMedian;
    for (const Row &row : Rows()) {
        if (!Wanted(row)) {
            continue;
        }
        int threads = row.threads ? row.threads : all;
        Peer *peer = peerFor(threads);
        std::string answer;
        // A failed row is reported in the table and the loop goes on with the next one.
        auto fail = [&](const std::string &why) {
            std::printf("%-52s %4d  failed: %s\n", row.label.c_str(), threads, why.c_str());
            std::fflush(stdout);
        };
        if (!peer) {
            fail("no NumPy peer");
            continue;
        }
        bench::Eval(interp, ("ostrel::threads " + std::to_string(threads)).c_str());
        peer->Ask("clear", "", &answer);
        // The order of the three setups is fixed: this one saves the .npy files that tclSetup
        // opens, and pyAfter may use files that tclSetup writes. DIR is defined first because
        // pySetup refers to it.
        if (!peer->Ask("setup", "DIR = '" + dir + "'\n" + row.pySetup, &answer)) {
            fail(answer);
            continue;
        }
        if (Tcl_Eval(interp, row.tclSetup.c_str()) != TCL_OK) {
            fail(Tcl_GetStringResult(interp));
            bench::Eval(interp, "dropAll");
            continue;
        }
        if (!row.pyAfter.empty() && !peer->Ask("setup", row.pyAfter, &answer)) {
            fail(answer);
            bench::Eval(interp, "dropAll");
            continue;
        }
        peer->Ask("pre", row.pyPre, &answer);
        peer->Ask("body", row.pyBody, &answer);
        // The objects are kept for the whole row so that Tcl can reuse the bytecode it caches in
        // them, and only the first evaluation has to compile. The references taken below keep them
        // alive across the evaluations.
        Tcl_Obj *pre = row.tclPre.empty() ? nullptr : Tcl_NewStringObj(row.tclPre.c_str(), -1);
        Tcl_Obj *body = Tcl_NewStringObj(row.tclBody.c_str(), -1);
        if (pre) {
            Tcl_IncrRefCount(pre);
        }
        Tcl_IncrRefCount(body);

        // A warm-up run of each side sets how many runs a round takes: about 30 ms of work,
        // and fewer rounds for the long rows.
        double tclOne = TclBest(interp, pre, body, 1);
        // Remembers which side failed, because the message is in the interpreter for Tcl and in
        // answer for the peer. The peer is not asked to run once the package side has failed.
        bool tclFailed = tclOne < 0;
        bool ok = !tclFailed && peer->Ask("run", "1", &answer);
        double pyOne = ok ? std::atof(answer.c_str()) : 0;
        std::vector<double> ratios, tclTimes, pyTimes;
        if (ok) {
            // A run of 4 ms gives 0.03 / 0.004 = 7.5, so 8 runs; one of 50 ms gives 1; one of 10
            // microseconds would give 3000 and is held at 200. The floor of 1e-7 prevents a
            // division by zero.
            auto repsFor = [](double t) {
                return static_cast<int>(
                  std::max(1.0, std::min(200.0, std::ceil(0.03 / std::max(t, 1e-7)))));
            };
            int tclReps = repsFor(tclOne), pyReps = repsFor(pyOne);
            // The slower side decides: 0.6 s gives 3 rounds, 0.2 s gives 5 and 0.01 s gives 9. The
            // counts are odd, so a median has a middle value.
            int rounds = std::max(tclOne, pyOne) > 0.5 ? 3 : std::max(tclOne, pyOne) > 0.1 ? 5 : 9;
            for (int r = 0; r < rounds && ok; r++) {
                double t = TclBest(interp, pre, body, tclReps);
                tclFailed = t < 0;
                ok = !tclFailed && peer->Ask("run", std::to_string(pyReps), &answer);
                if (ok) {
                    // The peer answers in seconds, like TclBest. Times are stored only when both
                    // sides succeeded, so the three lists keep equal length and each ratio pairs
                    // two measurements taken one after the other.
                    double p = std::atof(answer.c_str());
                    tclTimes.push_back(t);
                    pyTimes.push_back(p);
                    ratios.push_back(t / p);
                }
            }
        }
        // A failure in any round drops the whole row, including the rounds already measured.
        if (!ok) {
            fail(tclFailed ? std::string(Tcl_GetStringResult(interp)) : answer);
        } else {
            double ratio = bench::Median(ratios);
            packageMedian[row.label] = bench::Median(tclTimes);
            char spread[40], goal[16] = "";
            std::snprintf(spread,
                          sizeof(spread),
                          "[%.2f %.2f]",
                          *std::min_element(ratios.begin(), ratios.end()),
                          *std::max_element(ratios.begin(), ratios.end()));
            if (row.goal > 0) {
                std::snprintf(goal, sizeof(goal), "%.2f", row.goal);
            }
            // The mark uses the unrounded ratio, so 1.204 against a goal of 1.2 prints as 1.20 and
            // is still marked.
            std::printf("%-52s %4d %11.3f %11.3f %7.2f %15s %6s%s\n",
                        row.label.c_str(),
                        threads,
                        bench::Median(tclTimes) * 1e3,
                        bench::Median(pyTimes) * 1e3,
                        ratio,
                        spread,
                        goal,
                        row.goal > 0 && ratio > row.goal ? "  ABOVE GOAL" : "");
        }
        std::fflush(stdout);
        if (pre) {
            Tcl_DecrRefCount(pre);
        }
        Tcl_DecrRefCount(body);
        bench::Eval(interp, "dropAll");
        peer->Ask("clear", "", &answer);
    }
    // A division must cost little more than an addition: the zero-divisor rule is a blend.
    auto divide = packageMedian.find("A /= tensor B, 10^7"),
         add = packageMedian.find("A += tensor B, 10^7");
    // Either median is missing if its row failed or was filtered out, and then no comparison is
    // printed. Medians of 13 ms and 10 ms would give 1.30 and be marked.
    if (divide != packageMedian.end() && add != packageMedian.end()) {
        double r = divide->second / add->second;
        std::printf("ostrel A /= tensor B over A += tensor B, 10^7: %.2f (goal <= 1.20)%s\n",
                    r,
                    r > 1.2 ? "  ABOVE GOAL" : "");
    }
    Tcl_DeleteInterp(interp);
    // rmdir removes only an empty folder, so it depends on dropAll having deleted the files.
    rmdir(dir.c_str());
    return 0;
}
