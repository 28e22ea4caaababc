# Writes SignatureKeys.h from two PEM files, as the main build does:
#   cmake -DFIRMWARE=<pem> -DBOOTCODE=<pem> -DTEMPLATE=<in> -DOUT=<header> -P KeyHeader.cmake
file(READ "${FIRMWARE}" NICFLASH_FIRMWARE_KEY_TEXT)
file(READ "${BOOTCODE}" NICFLASH_BOOTCODE_KEY_TEXT)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
