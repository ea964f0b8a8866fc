# Writes the message schema without its nanopb import and field options, which only the code
# generator needs, so that Wireshark's Protocol Buffers dissector can load it on its own.
# Usage: cmake -DINPUT=hub_messages.proto -DOUTPUT=out.proto -P strip_nanopb_options.cmake
file(READ ${INPUT} schema)
string(REGEX REPLACE "import \"nanopb.proto\";\n" "" schema "${schema}")
string(REGEX REPLACE " *\\[\\(nanopb\\)[^]]*\\]" "" schema "${schema}")
file(WRITE ${OUTPUT} "${schema}")
