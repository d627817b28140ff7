// The fixed-layout projection stack: whole frames only, the intensity window, the sibling camera
// file, and the set's legacy geometry and properties.
#include "io/NrrdImageIoAlgorithm.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/LogCapture.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"
#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace Kestrion;
using namespace Kestrion::CT;
using Stack = NrrdImageIoAlgorithm;

namespace
{
	constexpr size_t kPixels = size_t(Stack::kWidth) * Stack::kHeight;

	/// Frame k: k + 1 everywhere, with probes at row 10 (0.1 and 1.0) and in the border rows.
	std::vector<float> framePixels(int k)
	{
		std::vector<float> v(kPixels, float(k + 1));
		v[10 * Stack::kWidth + 0] = 0.1f;
		v[10 * Stack::kWidth + 1] = 1.0f;
		v[3 * Stack::kWidth + 5] = 5.0f;
		v[476 * Stack::kWidth + 5] = 5.0f;
		return v;
	}

	void writeStack(const std::string& path, int frames, size_t extraBytes = 0)
	{
		std::ofstream out(path, std::ios::binary);
		out << std::string(Stack::kImageHeader, 'h');
		for (int k = 0; k < frames; ++k)
		{
			const auto v = framePixels(k);
			out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
		}
		out << std::string(extraBytes, '\x7f');
	}

	Eigen::Matrix<double, 3, 4> frameCamera(int k)
	{
		const double a = k * 0.02;
		Eigen::Matrix3d K, R;
		K << 1200, 0, 307.5, 0, 1200, 239.5, 0, 0, 1;
		R << std::cos(a), 0, -std::sin(a), 0, 1, 0, std::sin(a), 0, std::cos(a);
		Eigen::Matrix<double, 3, 4> Rt;
		Rt << R, Eigen::Vector3d(3, -2, 800);
		return K * Rt;
	}

	void writeCameras(const std::string& path, int records)
	{
		std::ofstream out(path, std::ios::binary);
		out << std::string(Stack::kMatrixHeader, 'm');
		for (int k = 0; k < records; ++k)
		{
			const auto P = frameCamera(k);
			for (int i = 0; i < 12; ++i)
			{
				const double v = P(i / 4, i % 4);
				out.write(reinterpret_cast<const char*>(&v), sizeof(v));
			}
		}
	}

	std::unique_ptr<SharedImageSet> loadNrrd(const std::string& path, Log::Capture* capture = nullptr)
	{
		Algorithm* made = nullptr;
		EXPECT_TRUE(Stack::createCompatible(DataList(), &made));
		std::unique_ptr<Stack> reader(static_cast<Stack*>(made));
		reader->setLocation(path);
		reader->compute();
		EXPECT_EQ(reader->status(), 0);
		auto out = reader->takeOutput();
		EXPECT_EQ(reader->takeOutput().size(), 0);
		return out.extractFirst<SharedImageSet>();
	}
}

TEST(NrrdImageIoAlgorithm, TenWholeFramesWithCamerasAndTheIntensityWindow)
{
	TestSupport::TempFolder dir;
	writeStack(dir / "images_01.nrrd", 10);
	writeCameras(dir / "matrices_01.nrrd", Stack::kMaxFrames);
	auto set = loadNrrd(dir / "images_01.nrrd");
	ASSERT_TRUE(set);
	ASSERT_EQ(set->size(), 10);
	EXPECT_TRUE(Utils::isConeBeamData(*set));
	for (int k : {0, 9})
	{
		const auto& f = *TypedImage<float>::cast(set->mem(k));
		EXPECT_EQ(f[10 * Stack::kWidth + 0], 0.0f);
		EXPECT_EQ(f[10 * Stack::kWidth + 1], 1.0f * 0.05f);
		EXPECT_EQ(f[3 * Stack::kWidth + 5], 0.0f);
		EXPECT_EQ(f[476 * Stack::kWidth + 5], 0.0f);
		EXPECT_EQ(f[200 * Stack::kWidth + 300], float(k + 1) * 0.05f);
	}
	const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*set);
	const ConeBeamGeometry& g = metadata.geometry();
	EXPECT_EQ(g.detSizeX, 616);
	EXPECT_EQ(g.detSizeY, 480);
	EXPECT_EQ(g.reconSize, 250);
	EXPECT_EQ(metadata.p_globalScaling.value(), 0.4);
	ASSERT_EQ(g.projectionMatrices.size(), size_t(Stack::kMaxFrames));
	ASSERT_EQ(g.modelMatrices.size(), size_t(Stack::kMaxFrames));
	for (int k : {0, 5, 247})
	{
		const Eigen::Matrix<double, 3, 4> P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
			g.projectionMatrices[size_t(k)] * g.modelMatrices[size_t(k)], Stack::kWidth, Stack::kHeight);
		const double sign = P.cwiseProduct(frameCamera(k)).sum() < 0 ? -1 : 1;
		EXPECT_LT((P / P.norm() - sign * frameCamera(k) / frameCamera(k).norm()).norm(), 1e-9) << k;
	}
	std::string filename, name;
	EXPECT_TRUE(set->properties().param("filename", filename));
	EXPECT_EQ(filename, std::filesystem::absolute(dir / "images_01.nrrd").string());
	EXPECT_TRUE(set->properties().param("name", name));
	EXPECT_EQ(name, "images_01");
}

TEST(NrrdImageIoAlgorithm, PartialFramesAndShortCameraFilesAreDroppedWithAWarning)
{
	TestSupport::TempFolder dir;
	writeStack(dir / "images_x.nrrd", 2, 1000);
	writeCameras(dir / "matrices_x.nrrd", 1);
	Log::Capture capture(0);
	auto set = loadNrrd(dir / "images_x.nrrd");
	ASSERT_TRUE(set);
	EXPECT_EQ(set->size(), 2);
	EXPECT_TRUE(capture.contains("Dropped the partial last frame"));
	EXPECT_TRUE(capture.contains("holds 1 records for 2 frames"));
	EXPECT_TRUE(ConeBeamMetadata::get(*set)->geometry().projectionMatrices.empty());

	// No "images_" prefix: no cameras are looked for.
	writeStack(dir / "scan.nrrd", 1);
	writeCameras(dir / "matrices.nrrd", 5);
	auto plain = loadNrrd(dir / "scan.nrrd");
	ASSERT_TRUE(plain);
	EXPECT_TRUE(ConeBeamMetadata::get(*plain)->geometry().projectionMatrices.empty());

	// Data: only the empty list; other modes and missing files give status 1 and nothing.
	SharedImageSet someSet;
	DataList one;
	one.add(&someSet);
	EXPECT_FALSE(Stack::createCompatible(one));
	for (const auto& [mode, path] : {std::pair{1, dir / "scan.nrrd"}, std::pair{0, dir / "missing.nrrd"}, std::pair{0, std::string()}})
	{
		Stack reader(nullptr, mode);
		reader.setLocation(path);
		reader.compute();
		EXPECT_EQ(reader.status(), 1);
		EXPECT_EQ(reader.takeOutput().size(), 0);
	}
}
