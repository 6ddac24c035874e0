function(quarn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QUARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++'s flow analysis in optimised builds reports values "may be used uninitialized" where a
    # std::variant is moved (the alternative not held); such reports stay warnings there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

if(QUARN_SANITIZE)
  string(REPLACE ";" "," _quarn_san "${QUARN_SANITIZE}")
  add_compile_options(-fsanitize=${_quarn_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_quarn_san})
endif()

# Boost.Asio's handler blocks call atomic_thread_fence, which ThreadSanitizer does not model; g++ warns
# (-Wtsan) wherever those headers are inlined. No code of ours uses a bare fence.
if("thread" IN_LIST QUARN_SANITIZE)
  add_compile_options(-Wno-tsan)
endif()
