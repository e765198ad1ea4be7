// Entry points of the converter stand-in (being written).
