// quorvane-stats-converter -s <old statistics file> -t <daily counter file>: carries one month of
// daily statistics over from the old file layout into a daily counter file.
#include "tools/quorvane-stats-converter/quorvane-stats-converter-funcs.h"

int main(int argc, char **argv) { return cf_main(argc, argv); }
