// The operations of the table this program does not carry out: each ends
// at once, having done nothing.
#include "brix.h"

int brix_Annotate(brix_run_t*) { return 0; }
int brix_Append(brix_run_t*) { return 0; }
int brix_Compare(brix_run_t*) { return 0; }
int brix_CompareCksums(brix_run_t*) { return 0; }
int brix_Copy(brix_run_t*) { return 0; }
int brix_Repack(brix_run_t*) { return 0; }
int brix_Update(brix_run_t*) { return 0; }
