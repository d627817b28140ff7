/*
 * Holds the single explicit instantiation that the header's extern template declaration relies on.
 */
#include "operators/LinearOperatorSubProperty.h"

namespace Kestrion
{
	template class SubProperty<std::unique_ptr<CT::LinearOperator>>;
}
