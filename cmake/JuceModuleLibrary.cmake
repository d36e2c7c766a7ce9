# Compiles a set of JUCE modules into one static library.
#
# Linking JUCE's module targets directly would compile every dependency module
# again in each target that links them (they carry their sources as interface
# sources). Here each module's own sources are compiled once, and its include
# paths, definitions and system libraries are passed on to whoever links.
function(korvex_add_juce_module_library target)
    add_library(${target} STATIC)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)

    foreach(module IN LISTS ARGN)
        get_target_property(sources ${module} INTERFACE_SOURCES)
        target_sources(${target} PRIVATE ${sources})

        get_target_property(definitions ${module} INTERFACE_COMPILE_DEFINITIONS)
        target_compile_definitions(${target} PUBLIC ${definitions})

        get_target_property(includes ${module} INTERFACE_INCLUDE_DIRECTORIES)
        target_include_directories(${target} SYSTEM PUBLIC ${includes})

        get_target_property(links ${module} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links)
            # Other JUCE modules are compiled by the library that names them.
            if(NOT link MATCHES "^juce_" AND NOT link STREQUAL "juce::juce_atomic_wrapper")
                target_link_libraries(${target} PUBLIC ${link})
            endif()
        endforeach()
    endforeach()

    target_compile_definitions(${target} PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)
    target_link_libraries(${target} PUBLIC juce::juce_atomic_wrapper)
endfunction()
