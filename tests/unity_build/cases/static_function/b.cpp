/*
 * Passes 2.5 to label(double); an int parameter would truncate it to 2.
 */
#include <string>

std::string label(double n);

std::string second() { return label(2.5); }
