# Stops the configuration with a clear message unless `key` is the base64
# line of a minisign public key; `origin` names where the key came from.
#
# A minisign public key is the base64 of "Ed", an 8-byte key id and a 32-byte
# Ed25519 key: 42 bytes, so exactly 56 characters without padding, the first
# three fixed by "Ed" to "RW" and one of Q to T.
function(kelvo_check_release_key key origin)
    if(NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
        message(FATAL_ERROR "${origin} is not a minisign public key: expected the base64 line of a minisign.pub file "
                            "(56 characters starting with \"RW\"), got \"${key}\".")
    endif()
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56)
        message(FATAL_ERROR "${origin} is not a minisign public key: its base64 line has ${length} characters "
                            "instead of 56, so it does not decode to a key.")
    endif()
endfunction()

