// The precompiled header of the test programs is built with this target's
// flags; the file itself holds nothing.
