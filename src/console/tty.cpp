// Terminal layer: tty (placeholder).
#include "console.h"
