// Properties XML. Text that loads saves again, and the saved text is a fixed point: values
// round-trip exactly.
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "tests/fuzz/FuzzTarget.h"

KESTRION_FUZZ_TARGET(propertiesXml)
{
	using namespace Kestrion;
	const auto loaded = PropertiesIO::loadFromString(std::string_view(reinterpret_cast<const char*>(p_data), p_size));
	if (!loaded)
		return 0;
	const std::string saved = PropertiesIO::saveToString(*loaded);
	const auto reloaded = PropertiesIO::loadFromString(saved);
	Fuzz::check(reloaded != nullptr, "saved properties load again");
	Fuzz::check(PropertiesIO::saveToString(*reloaded) == saved, "saved properties are a fixed point");
	return 0;
}
