#pragma once
// The form every enumeration setting of the solver event handlers takes in a configuration: an
// integer with its default, the host's enumeration type code and the names in enumeration order.
#include "frame/sdk/Parameter.h"

namespace Kestrion::CT
{
	/// Host parameter type code of enumeration parameters.
	inline constexpr auto kEnumerationParamType = static_cast<PropertiesDetail::ParamType>(8);

	template <class E>
	void makeEnumeration(Parameter<E>& parameter, const char* names)
	{
		parameter.setAttribute("values", names);
		parameter.setType(kEnumerationParamType);
	}
}
