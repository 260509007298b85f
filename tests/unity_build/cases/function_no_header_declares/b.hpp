// An int argument reaches this by conversion, unless an int overload is visible too.
double helper(double x);
