# cmake -DKEY=... -P check_release_key.cmake: the configuration's check of a
# pinned key on its own; prints "accepted" when the key passes.
include(${CMAKE_CURRENT_LIST_DIR}/../../patcher/engine/ReleaseKey.cmake)
kelvo_check_release_key("${KEY}" "KELVO_RELEASE_PUBLIC_KEY")
message(STATUS "accepted")
