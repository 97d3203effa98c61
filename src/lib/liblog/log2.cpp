// Placeholder: replaced by the logger core.
#include "liblog/log2.h"
