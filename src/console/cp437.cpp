// Terminal layer: cp437 (placeholder).
#include "console.h"
