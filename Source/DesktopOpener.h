#pragma once

#include <juce_core/juce_core.h>

/** Opens a file with the desktop's default program for its type, without waiting. */
void openWithDefaultProgram (const juce::File& file);
