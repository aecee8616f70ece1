// Verification.
#include "jwt_fixture.h"
