#pragma once
// `curve`: the emission schedule's milestones.

#include <string>

namespace veko {

std::string monetary_curve_text();
void show_monetary_curve();

}  // namespace veko
