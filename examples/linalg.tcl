# linalg.tcl --
#
#	Linear algebra with ostrel::expr, index notation under the summation convention: a name
#	shared by the two factors of a product is summed, a name repeated within one tensor is a
#	trace. Products, traces and transposes, a power iteration for the largest eigenvalue, and a
#	least-squares line through six points; then sums and means over named indices, batches of
#	products with each(...), and functions inside expressions. Run it with the package on the path:
#	    TCLLIBPATH=build tclsh8.6 examples/linalg.tcl
#	Look at how each formula reads like its textbook form.

source [file join [file dirname [info script]] helpers step.tcl]
package require Ostrel

step "two matrices; ostrel::expr writes into tensors that already exist, of the right shape" {
    ostrel::create A -initial {{4 1 0} {1 3 1} {0 1 2}}
    ostrel::create B -initial {{1 2 0} {0 1 0} {2 0 1}}
    ostrel::create C -size {3 3}
    ostrel::create s -size {}
}
step "a matrix product: j appears in both factors, so it is summed" {
    ostrel::expr {C(i,k) = A(i,j) * B(j,k)}
    C
}
step "the trace: i repeated within one tensor; statements are separated by ;" {
    ostrel::expr {s() = A(i,i); C(i,j) = B(j,i)}
    list [s] [C]
}
step "a newline does not separate statements: the parser expects ;" {
    ostrel::expr "s() = A(i,i)
        C(i,j) = B(j,i)"
}
step "the trace of a product, A B summed over both indices at once" {
    ostrel::expr {s() = A(i,j) * B(j,i)}
    s
}
step "names label positions, they select nothing: a scalar into C(i,i) fills all of C" {
    ostrel::expr {C(i,i) = 7}
    C
}
step "a repeated name is a trace even when the left side names it: every d(i) gets 9" {
    ostrel::create d -size 3
    ostrel::expr {d(i) = A(i,i)}
    d
}
step "ranges pick positions: scale the first two, then copy the vector reversed" {
    ostrel::create e -size 3
    ostrel::expr {d(i=0:1) *= 10; e(i) = d(i=end:0:-1)}
    list [d] [e]
}
step "a division by zero leaves the dividend" {
    ostrel::expr {d(i) = d(i) / 0}
    d
}
step "only existing tensors can be named" {
    ostrel::expr {d(i) = nosuch(i)}
}

step "power iteration: v <- A v / |A v| converges to the eigenvector of the largest eigenvalue" {
    ostrel::create v -initial {1 1 1}
    ostrel::create w -size 3
    ostrel::create norm -size {}
    for {set n 0} {$n < 60} {incr n} {
        ostrel::expr {w(i) = A(i,j) * v(j); norm() = w(i) * w(i)}
        norm apply sqrt
        ostrel::expr {v(i) = w(i) / norm()}
    }
    lmap x [v] {format %.6f $x}
}
step "the Rayleigh quotient v.A.v of the unit vector v is the eigenvalue (3 + sqrt 3)" {
    ostrel::create lambda -size {}
    ostrel::expr {lambda() = v(i) * A(i,j) * v(j)}
    list [format %.9f [lambda]] [format %.9f [expr {3 + sqrt(3)}]]
}
step "the residual |A v - lambda v| is tiny" {
    ostrel::expr {w(i) = A(i,j) * v(j) - lambda() * v(i); norm() = w(i) * w(i)}
    expr {sqrt([norm]) < 1e-9}
}

step "least squares: fit y = a + b x to six points, the design matrix X has columns 1 and x" {
    ostrel::create X -initial {{1 0} {1 1} {1 2} {1 3} {1 4} {1 5}}
    ostrel::create y -initial {1.1 2.9 5.2 7.1 8.8 11.0}
    ostrel::create N -size {2 2}
    ostrel::create r -size 2
    ostrel::expr {N(a,b) = X(i,a) * X(i,b); r(a) = X(i,a) * y(i)}
    list [N] [lmap x [r] {format %.4f $x}]
}
step "solve the normal equations N c = r (2 x 2, by Cramer's rule in Tcl)" {
    lassign [N] row0 row1
    lassign $row0 n00 n01
    lassign $row1 n10 n11
    lassign [r] r0 r1
    set det [expr {$n00 * $n11 - $n01 * $n10}]
    set a [expr {($r0 * $n11 - $n01 * $r1) / $det}]
    set b [expr {($n00 * $r1 - $n10 * $r0) / $det}]
    ostrel::create c -initial [list $a $b]
    lmap x [c] {format %.4f $x}
}
step "the residuals y - X c and their sum of squares" {
    ostrel::create res -size 6
    ostrel::expr {res(i) = y(i) - X(i,a) * c(a); s() = res(i) * res(i)}
    list [lmap x [res] {format %.3f $x}] [format %.4f [s]]
}

step "sums over named indices: row sums, column means and the total of the design matrix" {
    ostrel::create rows -size 6
    ostrel::create means -size 2
    ostrel::create total -size {}
    ostrel::expr {rows(i) = sum(j: X(i,j)); means(j) = mean(i: X(i,j)); total() = sum(i,j: X(i,j))}
    list [rows] [means] [total]
}
step "a total is a scalar: divide by it to make the residuals' squares sum to 1" {
    ostrel::create sq -size 6
    ostrel::expr {sq(i) = each(i: res(i) * res(i)); sq(i) /= sum(i: sq(i)); s() = sum(i: sq(i))}
    format %.12f [s]
}
step "each(n: ...) matches n instead of summing it: six 2 x 2 products in one statement" {
    ostrel::create P -size {6 2 2}
    ostrel::create Q -size {6 2 2}
    ostrel::expr {P(n,a,b) = each(n: X(n,a) * X(n,b))}
    ostrel::expr {Q(n,a,c) = each(n: P(n,a,b) * P(n,b,c))}
    list [P section {5 * *}] [Q section {5 * *}]
}
step "and the product with n summed is N again, the sum over the batch" {
    ostrel::expr {N(a,b) = sum(n: P(n,a,b))}
    N
}
step "functions work element by element: the Gaussian of each residual, rounded" {
    ostrel::create g -size 6
    ostrel::expr {g(i) = round(1000 * exp(-each(i: res(i) * res(i)) / 2))}
    g
}
step "a name with index names for arguments stays a tensor: here pow is a 2 x 2 matrix" {
    ostrel::create pow -initial {{1 2} {3 4}}
    ostrel::expr {s() = pow(a,a) + pow(2, 10)}
    s
}
