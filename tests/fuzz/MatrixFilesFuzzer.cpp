// The matrix files of the legacy geometry: OpenCV 3x4 and OpenGL 4x4 projection files, iso-matrix
// files and tracker INI files. The first byte picks the layout, the next two the frame size.
#include "data/ConeBeamGeometry.h"
#include "tests/fuzz/FuzzTarget.h"

KESTRION_FUZZ_TARGET(matrixFiles)
{
	using namespace Kestrion;
	Fuzz::Input input(p_data, p_size);
	const auto format = static_cast<CT::ConeBeamGeometry::MatrixSerializationFormat>(input.byte() % 4);
	const int width = input.byte();
	const int height = input.byte();
	const std::string path = Fuzz::scratchFolder() + (format == CT::ConeBeamGeometry::IniFormat ? "/frame.dat" : "/matrices.txt");
	Fuzz::writeFile(path, input.rest());
	CT::ConeBeamGeometry geometry;
	const CT::ConeBeamGeometry before = geometry;
	if (!geometry.loadMatrices(path, width, height, format))
		Fuzz::check(geometry.projectionMatrices == before.projectionMatrices && geometry.frameIsoMatrices == before.frameIsoMatrices, "a refused file changes nothing");
	return 0;
}
