// Terminal layer: screen (placeholder).
#include "console.h"
