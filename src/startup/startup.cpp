#include "startup.h"

namespace basVELTRA_sample01 {

int Main(const ComponentFactory &makeComponent)
{
    (void)makeComponent;
    return 0;
}

} // namespace basVELTRA_sample01
