// Terminal layer: keys (placeholder).
#include "console.h"
