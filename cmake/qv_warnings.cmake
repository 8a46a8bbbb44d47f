# The warning set and sanitizers of every target, shared by the module build and the host build
# (which builds the signal library too).
# One warning set for every target of the project.
function(qv_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
    if(QV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    qv_set_sanitizers(${target})
endfunction()

# Sanitized builds stop at the first undefined behaviour instead of printing and going on.
function(qv_set_sanitizers target)
    if(QV_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${QV_SANITIZE}
            -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=${QV_SANITIZE})
    endif()
endfunction()
