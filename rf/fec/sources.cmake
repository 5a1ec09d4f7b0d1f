# Channel decoding: de-puncturing, Viterbi, energy dispersal, time de-interleaving.
list(APPEND KORVO_RF_SOURCES
    fec/energy_dispersal.cpp
    fec/puncturing.cpp
    fec/viterbi.cpp)
