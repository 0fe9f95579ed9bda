# Limits of the table-based distribution functions, named here once.

# The compound law's probabilities come from a recursion that costs about
# K^2 / 2 steps for values up to K: tables stop short of this many entries.
gpp_max_terms <- 1e5

# First length of a probability table, doubled until the table covers what is
# asked of it.
law_table_start <- 16
