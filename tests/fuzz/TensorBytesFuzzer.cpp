// Serialised tensors. What deserialises serialises back to the bytes it was read from.
#include "frame/sdk/Tensor.h"
#include "tests/fuzz/FuzzTarget.h"

#include <sstream>

KESTRION_FUZZ_TARGET(tensorBytes)
{
	using namespace Kestrion;
	const std::string bytes(reinterpret_cast<const char*>(p_data), p_size);
	std::istringstream in(bytes);
	Tensor<1> tensor;
	if (!tensor.deserialize(in))
	{
		Fuzz::check(tensor.bufferLength() == 0, "a refused tensor is empty");
		return 0;
	}
	std::ostringstream out;
	Fuzz::check(tensor.serialize(out), "a read tensor serialises");
	Fuzz::check(bytes.compare(0, out.str().size(), out.str()) == 0, "a tensor serialises to the bytes it was read from");
	return 0;
}
