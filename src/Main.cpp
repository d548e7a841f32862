#include "src/Main.h"
