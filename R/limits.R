# Limits of the table-based distribution functions, named here once.

# The largest count at which the compound law is evaluated at all (2^53,
# single probabilities by inversion): the engine's gpp::max_count.
gpp_max_count <- function() .Call(E_velmar_gpp_max_count)

# The largest count the compound law's recursion is run to, by gpp, the
# tables of the distribution functions and the fits alike: the engine's own
# limit (gpp::recursion_max_count), which the bridge routines enforce, read
# from it.  The recursion for counts up to K costs about K^2 / 2 steps.
gpp_recursion_max_count <- function() .Call(E_velmar_gpp_recursion_max_count)

# The error for a count beyond that limit: what was asked (a sentence
# fragment) and the limit; of class gpp_limit_error, which the quantiles
# catch to take the tails by inversion instead.
gpp_limit_error <- function(what)
  stop(structure(class = c("gpp_limit_error", "error", "condition"),
                 list(message = sprintf("%s: the compound law's recursion is run up to counts of %.0f at most",
                                        what, gpp_recursion_max_count()), call = NULL)))

# First length of a probability table, doubled until the table covers what is
# asked of it.
law_table_start <- 16
