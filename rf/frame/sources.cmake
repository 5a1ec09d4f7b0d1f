# Frames: FIC decoding, the sub-channel organisation, the MSC and the ETI-NI frames built from them.
list(APPEND KORVO_RF_SOURCES
    frame/ensemble_decoder.cpp
    frame/eti_builder.cpp
    frame/fic_decoder.cpp
    frame/subchannel_organisation.cpp)
