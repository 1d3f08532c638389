// The Speech Tools' global names that flite uses too, as the worker's copies
// of the Festival and Speech Tools archives spell them (festival_symbols.txt,
// applied by the build). Include before any Festival or Speech Tools header.
#pragma once

#define val_int zo_est_val_int
#define val_float zo_est_val_float
#define val_string zo_est_val_string
#define swap_bytes_short zo_est_swap_bytes_short
#define swapdouble zo_est_swapdouble
#define swapfloat zo_est_swapfloat
