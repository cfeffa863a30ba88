// A file of the lowest app layer that reaches up into the store: the layout check must refuse it.
#include "store/database_helper.h"
#include "utils/case_fold.h"
