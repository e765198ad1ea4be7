// Entry points of the simulated interface (being written).
