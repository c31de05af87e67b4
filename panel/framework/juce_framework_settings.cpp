// The library's one source of its own: the modules' sources come with the module targets.
#include <juce_core/juce_core.h>
