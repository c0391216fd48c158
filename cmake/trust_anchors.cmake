# The public web roots are embedded at build time from Debian's CA bundle (package
# ca-certificates); a rebuild picks up a changed bundle.
set(ORVANE_TRUST_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of public web roots embedded as the built-in trust anchors")

function(orvane_embed_trust_anchors output)
  if(NOT EXISTS ${ORVANE_TRUST_BUNDLE})
    message(FATAL_ERROR "trust anchor bundle ${ORVANE_TRUST_BUNDLE} not found (package ca-certificates)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVANE_TRUST_BUNDLE})
  file(READ ${ORVANE_TRUST_BUNDLE} ORVANE_TRUST_BUNDLE_TEXT)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/builtin_data.cpp.in ${output} @ONLY)
endfunction()
