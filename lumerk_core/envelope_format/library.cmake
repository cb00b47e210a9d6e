# Envelope and receipt formats: the sealed, signed ENV0 envelope that carries
# every RPC message between two nodes, and the signed RCP0 receipt.
lumerk_library(lumerk_envelope_format
  DIRS envelope_format/envelope envelope_format/receipt
  DEPS lumerk_crypto lumerk_tools PkgConfig::LZ4)
