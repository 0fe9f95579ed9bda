#' velmar: exact numerics for count-data models
#'
#' The package calls a small C++ library, through \code{\link{.C}}, and an
#' evaluation engine of its own, through \code{\link{.Call}}, for three models
#' of count data:
#' \itemize{
#'   \item the Conway-Maxwell-Poisson (CMP) law,
#'     \eqn{P(Y = y) = \lambda^y / ((y!)^\nu Z(\lambda, \nu))}{P(Y = y) = lambda^y / ((y!)^nu Z(lambda, nu))},
#'     whose normalizing constant \eqn{Z}, weighted series and first two raw
#'     moments are summed term by term with geometric tail bounds
#'     (\code{\link{velmar_z_ln}}, \code{\link{velmar_zx_ln}},
#'     \code{\link{velmar_z}}, \code{\link{velmar_mean}},
#'     \code{\link{velmar_m2}}) by the library's fixed series; the
#'     distribution functions \code{\link{dcmp}}, \code{\link{pcmp}},
#'     \code{\link{qcmp}}, \code{\link{rcmp}}, the moments
#'     \code{\link{cmp_mean}}, \code{\link{cmp_var}} and the fit
#'     \code{\link{cmp_fit}} are built on the engine, which sums the law in
#'     log space to full accuracy in every regime;
#'   \item a compound Poisson law whose summands are zero-truncated negative
#'     binomial (logarithmic at shape 0), with log-probabilities from the Panjer
#'     recursion in log space (\code{\link{gpp}}); the distribution functions
#'     \code{\link{dgpp}}, \code{\link{pgpp}}, \code{\link{qgpp}},
#'     \code{\link{rgpp}} and the fit \code{\link{gpp_fit}} are built on it;
#'   \item the Jensen-Shannon divergence of two discrete distributions given as
#'     log-probabilities (\code{\link{jsd}}).
#' }
#'
#' @section Native routines:
#' The shared object \code{velmar.so} exports exactly eleven routines with C
#' linkage (seven entry points that R calls and four value routines used by
#' them) and keeps no state.  It registers nothing when it is loaded: there is
#' no call to \code{R_registerRoutines} or \code{R_useDynamicSymbols}, by design,
#' so that the very same library serves R and C/C++ callers alike.  The
#' namespace looks the seven entry routines up by name once, when the package
#' is loaded (\code{useDynLib} with the routine names), and the R functions
#' call them through those symbol objects, except \code{gpp}: its recursion of
#' about \eqn{n^2/2} steps is run by the bridge below, from the library's own
#' source and with the same bits, so that it can be interrupted.  Every entry routine is called with \code{NAOK = TRUE}, so
#' \code{NA}, \code{NaN} and infinities reach the library and its documented
#' results come back; arguments are checked in R before any native call, so that
#' the library only ever reads and writes the vectors R hands over.
#'
#' The engine is linked into a second shared object, \code{velmar_r.so},
#' which registers its \code{.Call} routines when it is loaded and allows no
#' lookup by name; the R functions reach them through the symbol objects of
#' the namespace.  They loop over vectors in C++ and can be interrupted, the compound
#' law's recursions between blocks of their steps: a user interrupt or a time
#' limit reaches the caller as R's own condition within about a second, and a
#' computation whose memory is out of reach ends in an R error that says so.
#'
#' Progress: the regressions' \code{control$trace} prints each iterate
#' of their fits as they run (\code{\link{cmp_glm}}).  In interactive
#' sessions a fit, and a pass of the distribution functions (\code{dcmp},
#' \code{pcmp}, \code{qcmp}, \code{dgpp}, \code{pgpp}, ...) over many
#' arguments, that runs longer than a few seconds shows a progress bar of the
#' \pkg{cli} package (where it is installed); the option
#' \code{velmar.progress} turns the bars off (\code{FALSE}) or on
#' (\code{TRUE}, also outside interactive sessions).  The results are the
#' same with or without them.
#'
#' @keywords internal
#' @importFrom stats coef vcov logLik nobs
"_PACKAGE"

# The two shared objects, the bridge first.  R CMD check takes a package's
# first shared object for its own, checks the calls into it against its
# registered routines, and reports a call through the symbol object of any
# other shared object as a call into another package.  velmar.so is this
# package's own but registers nothing, by design: the .C calls into it with
# a symbol object (jsd) pass the routine's address, symbol$address,
# which .C takes as well.  (One raw block, as roxygen would sort two
# directives by name.)
#' @rawNamespace useDynLib(velmar_r, .registration = TRUE, .fixes = "E_")
#' useDynLib(velmar, .fixes = "C_", velmar_z_ln, velmar_zx_ln, velmar_z,
#'           velmar_mean, velmar_m2, jsd, gpp)
NULL
