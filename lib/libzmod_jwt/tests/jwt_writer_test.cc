// The writer.
#include "jwt_fixture.h"
