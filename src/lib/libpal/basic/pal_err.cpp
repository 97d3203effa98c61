// Placeholder: replaced by the status-code module.
#include "libpal/basic/pal_err.h"
