#pragma once
// The parameter through which an algorithm holds a replaceable operator: the operator's settings
// are saved and restored as a sub-block named like the parameter, and every change of them is
// reported as a change of the parameter.
#include "frame/sdk/SubProperty.h"
#include "operators/LinearOperator.h"

namespace Kestrion::CT
{
	using LinearOperatorSubProperty = SubProperty<std::unique_ptr<LinearOperator>>;
}

namespace Kestrion
{
	extern template class SubProperty<std::unique_ptr<CT::LinearOperator>>;
}
