// Projection-matrix IO: analytic circular scans through the text files into the legacy and the
// per-frame geometry and back, the strict line reader's refusals, reflection and coordinate-space
// handling, and refusals that leave targets and files as they were.
#include "io/ProjectionMatrixIoAlgorithm.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "frame/sdk/SubProperty.h"
#include "host/core/LogCapture.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "tests/io/IoTestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;
using Io = ProjectionMatrixIoAlgorithm;

namespace
{
	/// A circular scan about the world z axis: source at distance spd from the origin, detector
	/// at sdd from the source, looking at the origin, square pixels of `pixel` mm.
	struct Circle
	{
		int frames = 360;
		double sdd = 1000, spd = 700, rangeDegrees = 359, pixel = 0.5;
		int width = 512, height = 512;

		void camera(int i, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t) const
		{
			const double theta = (frames > 1 ? i * rangeDegrees / (frames - 1) : 0.0) * M_PI / 180.0;
			const Eigen::Vector3d source = spd * Eigen::Vector3d(std::cos(theta), std::sin(theta), 0);
			R.row(0) = Eigen::Vector3d(-std::sin(theta), std::cos(theta), 0);
			R.row(1) = Eigen::Vector3d(0, 0, -1);
			R.row(2) = -source.normalized();
			t = -R * source;
			K << sdd / pixel, 0, 0.5 * (width - 1), 0, sdd / pixel, 0.5 * (height - 1), 0, 0, 1;
		}
		Matrix34d P(int i) const
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			camera(i, K, R, t);
			Matrix34d Rt;
			Rt << R, t;
			return K * Rt;
		}
		Matrix34dList cameras() const
		{
			Matrix34dList list;
			for (int i = 0; i < frames; ++i)
				list.push_back(P(i));
			return list;
		}
		Matrix4dList openGl() const
		{
			Matrix4dList list;
			for (int i = 0; i < frames; ++i)
			{
				Eigen::Matrix3d K, R;
				Eigen::Vector3d t;
				camera(i, K, R, t);
				Eigen::Matrix4d projection, modelview;
				ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10, 10000, projection, modelview, false);
				list.push_back(projection * modelview);
			}
			return list;
		}
	};

	/// A few frames of small images, for the tests that look at single cameras.
	Circle smallCircle(int frames)
	{
		Circle c;
		c.frames = frames;
		c.width = 64;
		c.height = 48;
		return c;
	}

	/// Frame count and size for targets without images.
	void setFrames(Io& io, const Circle& c)
	{
		io.p_frames.setValue(c.frames);
		io.p_width.setValue(c.width);
		io.p_height.setValue(c.height);
		io.p_pixelSpacing.setValue(Eigen::Vector2d(c.pixel, c.pixel));
	}

	std::string readText(const std::string& file)
	{
		std::ifstream in(file, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	void write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

	/// A projection set of the circle's frames (small images) with per-frame geometry.
	std::unique_ptr<SharedImageSet> perFrameSet(const Circle& c)
	{
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < c.frames; ++i)
		{
			auto image = std::make_unique<TypedImage<float>>(c.width, c.height);
			ImageDescriptor d = image->descriptor();
			d.spacing = Eigen::Vector3d(c.pixel, c.pixel, 1);
			image->setDescriptorKeepingLayout(d);
			set->add(std::move(image));
		}
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		return set;
	}

	void configureLoad(Io& io, const std::string& path, Io::MatrixSerializationFormat format)
	{
		io.p_mode.setValue(Io::Load);
		io.p_path.setValue(Filesystem::Path(path));
		io.p_matrixFormat.setValue(format);
	}
}

TEST(ProjectionMatrixIo, LegacyLoadOfAnAnalyticCircleFitsTheScan)
{
	TestSupport::TempFolder dir;
	const Circle c;
	const Eigen::Vector2d spacing(c.pixel, c.pixel);
	Matrix34dList imageSpace;
	for (const auto& P : c.cameras())
		imageSpace.push_back(matrixPixelToImage2D(c.width, c.height, spacing) * P);
	write(dir / "P_CV.txt", matrixFileText(c.cameras(), 17));
	write(dir / "image.txt", matrixFileText(imageSpace, 17));
	// The fit sees pixel-space cameras whichever space the file is in.
	for (const auto& [file, space] : {std::pair{"P_CV.txt", Io::Pixel}, std::pair{"image.txt", Io::Image}})
	{
		SCOPED_TRACE(file);
		ConeBeamGeometry g;
		g.detSizeX = c.width * c.pixel;
		g.detSizeY = c.height * c.pixel;
		g.useFanBeam = true;
		g.useMatrices = false;
		g.frameIsoMatrices = {Eigen::Matrix4d::Identity()};
		Io io(&g);
		setFrames(io, c);
		configureLoad(io, dir / file, Io::OpenCV);
		io.p_projectionCoordinateSpace.setValue(space);
		io.compute();
		ASSERT_EQ(io.status(), 0);
		EXPECT_NEAR(g.sourceDetDistance / c.sdd, 1.0, 1e-3);
		EXPECT_NEAR(g.sourcePatDistance / c.spd, 1.0, 1e-3);
		EXPECT_NEAR(std::abs(g.angleRange) / c.rangeDegrees, 1.0, 1e-3);
		EXPECT_TRUE(g.useMatrices);
		EXPECT_FALSE(g.useFanBeam);
		EXPECT_TRUE(g.frameIsoMatrices.empty());
		for (int i : {0, 90, 359})
			EXPECT_LT(TestSupport::scaleFreeDistance(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, c.frames), c.width, c.height), c.P(i)), 1e-9)
				<< i;
	}
}

TEST(ProjectionMatrixIo, LegacyOpenGlLoadThenSaveReproducesTheFile)
{
	TestSupport::TempFolder dir;
	Circle c;
	c.frames = 36;
	c.rangeDegrees = 350;
	const std::string original = matrixFileText(c.openGl());
	write(dir / "in.txt", original);
	ConeBeamGeometry g;
	g.detSizeX = c.width * c.pixel;
	Io io(&g);
	setFrames(io, c);
	configureLoad(io, dir / "in.txt", Io::OpenGL);
	io.compute();
	ASSERT_EQ(io.status(), 0);
	io.p_mode.setValue(Io::Save);
	io.p_path.setValue(Filesystem::Path(dir.sub("out").string()));
	io.compute();
	ASSERT_EQ(io.status(), 0);
	Matrix4dList before, after;
	ASSERT_TRUE(readProjectionMatrices(dir / "in.txt", before));
	ASSERT_TRUE(readProjectionMatrices((dir.path() / "out" / "P_GL.txt").string(), after));
	ASSERT_EQ(after.size(), before.size());
	for (size_t i = 0; i < before.size(); ++i)
		EXPECT_LT((after[i] - before[i]).cwiseAbs().maxCoeff(), 1e-5 * before[i].cwiseAbs().maxCoeff()) << i;
	EXPECT_EQ(readText((dir.path() / "out" / "P_GL.txt").string()).front(), ' ');
}

TEST(ProjectionMatrixIo, PerFrameSetLoadsAndSavesCamerasInBothCoordinateSpaces)
{
	TestSupport::TempFolder dir;
	Circle c = smallCircle(5);
	c.sdd = 100;
	c.spd = 70;
	auto set = perFrameSet(c);
	const Eigen::Vector2d spacing(c.pixel, c.pixel);
	// Image-space file: A P per frame.
	Matrix34dList imageSpace;
	for (const auto& P : c.cameras())
		imageSpace.push_back(matrixPixelToImage2D(c.width, c.height, spacing) * P);
	write(dir / "image.txt", matrixFileText(imageSpace, 17));

	Io io(*set);
	configureLoad(io, dir / "image.txt", Io::OpenCV);
	io.p_projectionCoordinateSpace.setValue(Io::Image);
	io.compute();
	ASSERT_EQ(io.status(), 0);
	for (int i = 0; i < c.frames; ++i)
		EXPECT_LT(TestSupport::scaleFreeDistance(GeometryUtils::matrixOpenCVToPixel(*GeometryUtils::frameGeometry(*set, i)), c.P(i)), 1e-9) << i;

	io.setPrecision(17);
	io.p_mode.setValue(Io::Save);
	io.p_path.setValue(Filesystem::Path(dir.path().string()));
	io.p_projectionCoordinateSpace.setValue(Io::Pixel);
	io.compute();
	ASSERT_EQ(io.status(), 0);
	Matrix34dList saved;
	ASSERT_TRUE(readProjectionMatrices(dir / "P_CV.txt", saved));
	ASSERT_EQ(saved.size(), size_t(c.frames));
	for (int i = 0; i < c.frames; ++i)
		EXPECT_LT(TestSupport::scaleFreeDistance(saved[size_t(i)], matrixImageToPixel2D(c.width, c.height, spacing) * imageSpace[size_t(i)]), 1e-6) << i;
}

TEST(ProjectionMatrixIo, ReflectedCamerasAreMirroredBackAboutTheImageCentre)
{
	TestSupport::TempFolder dir;
	const Circle c = smallCircle(4);
	Eigen::Matrix3d mirror = Eigen::Matrix3d::Identity();
	mirror(0, 0) = -1;
	mirror(0, 2) = c.width - 1; // column p -> w - 1 - p
	Matrix34dList reflected;
	for (const auto& P : c.cameras())
		reflected.push_back(mirror * P);
	write(dir / "P_CV.txt", matrixFileText(reflected, 17));

	Io::RecordList records(size_t(c.frames));
	Io io(&records);
	setFrames(io, c);
	io.p_flipDirection.setValue(Io::X);
	configureLoad(io, dir / "P_CV.txt", Io::OpenCV);
	Log::Capture capture(0);
	io.compute();
	ASSERT_EQ(io.status(), 0);
	EXPECT_EQ(capture.count("det(R) < 0: Rotation matrix indicates reflection. Applying correction using the flip direction."), size_t(c.frames));
	ASSERT_EQ(records.size(), size_t(c.frames));
	for (int i = 0; i < c.frames; ++i)
	{
		EXPECT_LT(TestSupport::scaleFreeDistance(GeometryUtils::matrixOpenCVToPixel(records[size_t(i)]), c.P(i)), 1e-9) << i;
		EXPECT_EQ(records[size_t(i)].persistentIndexAndRange, Eigen::Vector2i(i, c.frames));
	}
}

TEST(ProjectionMatrixIo, LineReaderRefusesMalformedFiles)
{
	TestSupport::TempFolder dir;
	std::string twelve;
	for (int k = 0; k < 12; ++k)
		twelve += " " + std::to_string(k + 1);
	std::string tabs = "1";
	for (int k = 1; k < 12; ++k)
		tabs += "\t" + std::to_string(k + 1);
	const struct
	{
		const char* name;
		std::string text;
		const char* message;
	} cases[] = {
		{"tab-separated line", tabs + "\n", nullptr},
		{"a word", twelve + "\nabc" + twelve + "\n" + twelve + "\n", "Error converting value 1 of line 2 to double."},
		{"empty file", "", "Loaded file was empty!"},
		{"only empty lines", "\n\n\n", "Loaded file was empty!"},
		{"eleven numbers", twelve.substr(0, twelve.rfind(' ')) + "\n", "Expected 12 values per line, got 11 values."},
		{"blanks only", twelve + "\n   \n", "Expected 12 values per line, got 0 values."},
		{"carriage-return line ends with an empty line", twelve + "\r\n\r\n" + twelve + "\r\n", "Error converting value 1 of line 2 to double."},
		{"overflow", twelve + " 1e999\n", "Error converting value 13 of line 1 to double."},
		// A number with text after it in its piece is no number, whatever its first characters read as.
		{"trailing text", twelve + "\n" + twelve.substr(0, twelve.size() - 3) + " 9.57142174731737nan-16\n",
			"Error converting value 12 of line 2 to double."},
		{"a number and a word", twelve.substr(0, twelve.size() - 3) + " 12x\n", "Error converting value 12 of line 1 to double."},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		write(dir / "m.txt", c.text);
		Log::Capture capture(0);
		Matrix34dList out{Matrix34d::Zero()};
		EXPECT_FALSE(readProjectionMatrices(dir / "m.txt", out));
		EXPECT_TRUE(out.empty());
		EXPECT_EQ(capture.count(c.message ? std::string(c.message) : "Error converting value 1 of line 1 to double."), 1u);
	}
	// Accepted layouts: leading, doubled and trailing blanks, a carriage return, a skipped empty line.
	write(dir / "m.txt", " " + twelve + "  \n\n" + twelve.substr(0, twelve.size() - 2) + " 12\r\n");
	Matrix34dList out;
	ASSERT_TRUE(readProjectionMatrices(dir / "m.txt", out));
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[1](2, 3), 12);
	EXPECT_EQ(out[0](1, 0), 5);
}

TEST(ProjectionMatrixIo, RefusedLoadsLeaveTheTargetUnchanged)
{
	TestSupport::TempFolder dir;
	const Circle c = smallCircle(12);
	auto set = perFrameSet(c);
	const auto before = GeometryUtils::perFrameGeometry(*set);
	Matrix34dList ten = c.cameras();
	ten.resize(10);
	write(dir / "ten.txt", matrixFileText(ten));
	Matrix34dList broken = c.cameras();
	broken[3].setZero();
	write(dir / "broken.txt", matrixFileText(broken));
	write(dir / "frame.dat", "SensorPixelSize=1\n");
	const struct
	{
		const char* file;
		Io::MatrixSerializationFormat format;
		const char* message;
	} cases[] = {
		{"ten.txt", Io::OpenCV, "Loaded 10 matrices for 12 frames. Abort setting geometry."},
		{"ten.txt", Io::AllFormats, "Loaded 0 matrices for 12 frames. Abort setting geometry."},
		{"broken.txt", Io::OpenCV, "The matrix of frame 3 describes no projection. Abort setting geometry."},
		{"frame.dat", Io::IniFormat, "INI files can be only loaded with legacy geometry."},
		{"missing.txt", Io::OpenCV, nullptr},
	};
	for (const auto& k : cases)
	{
		SCOPED_TRACE(k.file);
		Io io(*set);
		configureLoad(io, dir / k.file, k.format);
		Log::Capture capture(0);
		io.compute();
		EXPECT_EQ(io.status(), 1);
		if (k.message)
			EXPECT_EQ(capture.count(k.message), 1u);
		else
			EXPECT_EQ(capture.count("This input file does not exist: " + (dir / k.file)), 1u);
		const auto after = GeometryUtils::perFrameGeometry(*set);
		for (size_t i = 0; i < before.size(); ++i)
			EXPECT_EQ(GeometryUtils::matrixOpenCVToPixel(after[i]), GeometryUtils::matrixOpenCVToPixel(before[i])) << i;
	}
	// A device is refused for what it is, never read.
	Io io(*set);
	configureLoad(io, "/dev/zero", Io::OpenCV);
	Log::Capture capture(0);
	io.compute();
	EXPECT_EQ(io.status(), 1);
	EXPECT_EQ(capture.count("This input is not a regular file: /dev/zero"), 1u);
}

TEST(ProjectionMatrixIo, RefusedSavesLeaveExistingFilesByteIdentical)
{
	TestSupport::TempFolder dir;
	write(dir / "P_CV.txt", "keep me\n");
	write(dir / "IsoMatrices.txt", "keep me too\n");
	ConeBeamGeometry g;
	g.detSizeX = 100;
	g.frameIsoMatrices = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
	const struct
	{
		Io::MatrixSerializationFormat format;
		int width;
		double spacing;
		const char* message;
	} cases[] = {
		{Io::OpenCV, 0, 1.0, "Width and height values in pixels cannot be 0 while saving OpenCV projection matrices."},
		{Io::OpenCV, 64, 0.0, "Pixel spacing values in mm cannot be 0 while saving OpenCV projection matrices."},
		{Io::IsoMatrices, 64, 1.0, "The number of iso-matrices does not match with the number of frames!"},
		{Io::IniFormat, 64, 1.0, "INI files cannot be used to save matrices. Please select a compatible matrix serialization format."},
	};
	for (const auto& k : cases)
	{
		Io io(&g);
		io.p_frames.setValue(3);
		io.p_width.setValue(k.width);
		io.p_height.setValue(48);
		io.p_pixelSpacing.setValue(Eigen::Vector2d(k.spacing, k.spacing));
		io.p_mode.setValue(Io::Save);
		io.p_matrixFormat.setValue(k.format);
		io.p_path.setValue(Filesystem::Path(dir.path().string()));
		Log::Capture capture(0);
		io.compute();
		EXPECT_EQ(io.status(), 1);
		EXPECT_EQ(capture.count(k.message), 1u) << k.message;
	}
	EXPECT_EQ(readText(dir / "P_CV.txt"), "keep me\n");
	EXPECT_EQ(readText(dir / "IsoMatrices.txt"), "keep me too\n");
	EXPECT_FALSE(std::filesystem::exists(dir / "P_GL.txt"));

	// Names: ".txt" appended unless present somewhere; the standard name when empty.
	g.frameIsoMatrices.clear();
	for (const auto& [given, written] : {std::pair{"geom", "geom.txt"}, std::pair{"geom.txt.bak", "geom.txt.bak"}, std::pair{"", "P_GL.txt"}})
	{
		Io io(&g);
		io.p_frames.setValue(3);
		io.p_mode.setValue(Io::Save);
		io.p_matrixFormat.setValue(Io::OpenGL);
		io.p_outputFilename.setValue(std::string(given));
		io.p_path.setValue(Filesystem::Path(dir.path().string()));
		io.compute();
		EXPECT_EQ(io.status(), 0);
		EXPECT_TRUE(std::filesystem::exists(dir / written)) << written;
	}
}

TEST(ProjectionMatrixIo, IniFileAppendsOneFrameAndBrokenOnesChangeNothing)
{
	TestSupport::TempFolder dir;
	const std::string identity = "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1";
	const auto tracker = [&](const std::string& imageMatrix) {
		return "CArmTrackerToCamTrafo=" + identity + "\nCArmTrackerToImageTrafo=" + imageMatrix + "\nPatientTrackerToCamTrafo=" + identity +
			"\nFocalPoint=0,0,-1000\nSensorPixelSize=0.5\n";
	};
	write(dir / "shot.dat", tracker(identity));
	write(dir / "bad.dat", tracker("1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1,7"));
	write(dir / "shot.ini", tracker(identity));
	ConeBeamGeometry g;
	g.projectionMatrices = {Eigen::Matrix4d::Identity()};
	g.modelMatrices = {Eigen::Matrix4d::Identity()};
	Io io(&g);
	io.p_width.setValue(200);
	io.p_height.setValue(100);
	configureLoad(io, dir / "shot.dat", Io::IniFormat);
	io.compute();
	ASSERT_EQ(io.status(), 0);
	ASSERT_EQ(g.projectionMatrices.size(), 2u);
	EXPECT_DOUBLE_EQ(g.detSizeX, 100);
	EXPECT_DOUBLE_EQ(g.detSizeY, 50);
	// With C = I the detector lies in the camera frame: corner (-sW/2, +sH/2, 0) is the top-left
	// image corner, NDC (-1, 1).
	const Eigen::Vector4d corner = g.projectionMatrices[1] * g.modelMatrices[1] * Eigen::Vector4d(-50, 25, 0, 1);
	EXPECT_LT((corner.head<2>() / corner.w() - Eigen::Vector2d(-1, 1)).norm(), 1e-9);

	const ConeBeamGeometry before = g;
	for (const char* file : {"bad.dat", "shot.ini"})
	{
		configureLoad(io, dir / file, Io::IniFormat);
		io.compute();
		EXPECT_EQ(io.status(), 1) << file;
		EXPECT_EQ(g.projectionMatrices, before.projectionMatrices) << file;
		EXPECT_EQ(g.detSizeX, before.detSizeX) << file;
	}
}

TEST(ProjectionMatrixIo, ModeSwapsOnlyAttributesAndTheSubPropertyKeepsTheSettings)
{
	Io::RecordList records(2);
	auto io = std::make_unique<Io>(&records);
	io->p_matrixFormat.setValue(Io::IniFormat);
	io->p_mode.setValue(Io::Save);
	EXPECT_EQ(io->p_matrixFormat.value(), Io::IniFormat);
	EXPECT_EQ(io->p_matrixFormat.attribute("keys"), "0, 1, 2, 4");
	EXPECT_EQ(io->p_path.attribute("type"), "OpenDirectory");
	EXPECT_EQ(io->p_projectionCoordinateSpace.attribute("hidden"), "true");
	io->p_path.setValue(Filesystem::Path("/some/where.dat"));

	struct Owner : Configurable
	{
		SubProperty<std::unique_ptr<Io>> p_matrixIo{"matrixIOAlg", nullptr, this};
	};
	Owner owner;
	owner.p_matrixIo.setValue(std::move(io));
	Properties p;
	owner.configuration(&p);
	owner.configuration(&p);
	ASSERT_EQ(p.subPropertiesList().size(), 1u);
	const Properties* block = p.subProperties("matrixIOAlg");
	ASSERT_TRUE(block);
	ASSERT_FALSE(block->attributes().empty());
	EXPECT_EQ(block->attributes().back(), PropertiesDetail::Attribute("doNotDeleteIfEmpty", "1"));

	// The settings come back; a format that save mode does not offer is not one of them.
	Io::RecordList other(2);
	Owner fresh;
	fresh.p_matrixIo.setValue(std::make_unique<Io>(&other));
	fresh.configure(&p);
	EXPECT_EQ(fresh.p_matrixIo->p_mode.value(), Io::Save);
	EXPECT_EQ(fresh.p_matrixIo->p_matrixFormat.value(), Io::OpenCV);
	EXPECT_EQ(fresh.p_matrixIo->p_path.value().string(), "/some/where.dat");
	owner.p_matrixIo->p_matrixFormat.setValue(Io::IsoMatrices);
	owner.configuration(&p);
	fresh.configure(&p);
	EXPECT_EQ(fresh.p_matrixIo->p_matrixFormat.value(), Io::IsoMatrices);

	owner.p_matrixIo.setValue(nullptr);
	owner.configuration(&p);
	EXPECT_EQ(p.subProperties("matrixIOAlg"), nullptr);
}

// Save mode lists four formats but keeps their numbers: "All formats" stays 4, and a
// configuration that asks for it gets it, whichever of the two keys is read first.
TEST(ProjectionMatrixIo, SaveModeTakesAllFormatsFromAConfiguration)
{
	for (const bool modeFirst : {true, false})
	{
		Io::RecordList records(2);
		Io io(&records);
		if (!modeFirst)
			io.p_mode.setValue(Io::Save);
		Log::Capture log;
		Properties p;
		p.setParam("mode", int(Io::Save));
		p.setParam("matrixFormat", int(Io::AllFormats));
		io.configure(&p);
		EXPECT_EQ(io.p_mode.value(), Io::Save) << modeFirst;
		EXPECT_EQ(io.p_matrixFormat.value(), Io::AllFormats) << modeFirst;
		EXPECT_TRUE(log.entries("Core.Parameter", Log::Warning).empty()) << modeFirst;
		// The format that save mode leaves out is still refused there.
		p.setParam("matrixFormat", int(Io::IniFormat));
		io.configure(&p);
		EXPECT_EQ(io.p_matrixFormat.value(), Io::AllFormats) << modeFirst;
	}
}

TEST(ProjectionMatrixIo, TargetsWithIncompleteGeometryOrUnusableSizesAreRefused)
{
	TestSupport::TempFolder dir;
	const Circle c = smallCircle(6);
	write(dir / "P_CV.txt", matrixFileText(c.cameras(), 17));

	// A frame without detector component: neither a save nor an iso-matrix load picks another
	// frame's geometry, and no file is created.
	auto set = perFrameSet(c);
	set->mutableComponents(2).remove(DetectorDataComponent::get(*set, 2));
	for (const auto format : {Io::OpenCV, Io::IsoMatrices})
	{
		Io io(*set);
		io.p_mode.setValue(Io::Save);
		io.p_matrixFormat.setValue(format);
		io.p_path.setValue(Filesystem::Path(dir.sub("out").string()));
		io.compute();
		EXPECT_EQ(io.status(), 1) << format;
	}
	EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "out"));

	// NaN, negative and zero spacings would give records of NaN: refused before anything is read.
	for (const double spacing : {std::nan(""), -0.5, 0.0})
	{
		Io::RecordList records(size_t(c.frames));
		Io io(&records);
		setFrames(io, c);
		io.p_pixelSpacing.setValue(Eigen::Vector2d(spacing, 0.5));
		configureLoad(io, dir / "P_CV.txt", Io::OpenCV);
		Log::Capture capture(0);
		io.compute();
		EXPECT_EQ(io.status(), 1) << spacing;
		EXPECT_EQ(capture.count("Pixel spacing values in mm cannot be 0 while loading projection matrices."), 1u) << spacing;
		EXPECT_EQ(records[0].persistentIndexAndRange, Eigen::Vector2i(-1, -1));
	}
}

// "All formats" is one result: a set with per-frame cameras has no iso-matrices to save, so
// nothing is saved, not the two files before them. The same three files of a legacy geometry are
// all written.
TEST(ProjectionMatrixIo, AllFormatsWritesAllThreeFilesOrNone)
{
	TestSupport::TempFolder dir;
	const Circle c = smallCircle(4);
	write(dir / "P_CV.txt", matrixFileText(c.cameras(), 17));
	auto set = perFrameSet(c);
	{
		Io load(*set);
		configureLoad(load, dir / "P_CV.txt", Io::OpenCV);
		load.compute();
		ASSERT_EQ(load.status(), 0);
	}
	Io io(*set);
	io.p_mode.setValue(Io::Save);
	io.p_matrixFormat.setValue(Io::AllFormats);
	io.p_path.setValue(Filesystem::Path((dir.path() / "out").string()));
	Log::Capture capture(0);
	io.compute();
	EXPECT_EQ(io.status(), 1);
	EXPECT_EQ(capture.count("Nothing was saved: the IsoMatrices.txt matrices cannot be made."), 1u);
	// Not even the folder is made.
	EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));

	ConeBeamGeometry geometry;
	geometry.detSizeX = c.width * c.pixel;
	geometry.detSizeY = c.height * c.pixel;
	Io legacy(&geometry);
	setFrames(legacy, c);
	configureLoad(legacy, dir / "P_CV.txt", Io::OpenCV);
	legacy.compute();
	ASSERT_EQ(legacy.status(), 0);
	legacy.p_mode.setValue(Io::Save);
	legacy.p_matrixFormat.setValue(Io::AllFormats);
	legacy.p_path.setValue(Filesystem::Path(dir.sub("legacy").string()));
	legacy.compute();
	ASSERT_EQ(legacy.status(), 0);
	for (const char* name : {"P_CV.txt", "P_GL.txt", "IsoMatrices.txt"})
		EXPECT_FALSE(readText((dir.path() / "legacy" / name).string()).empty()) << name;
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "legacy"), std::filesystem::directory_iterator()), 3);
}

// The formats on offer depend on the mode: a format the mode does not offer is refused by name
// once every setting is applied, whichever key comes first, and nothing is written in its place.
TEST(ProjectionMatrixIo, AFormatTheModeDoesNotOfferIsRefusedByName)
{
	TestSupport::TempFolder dir;
	const Circle c = smallCircle(3);
	for (const bool modeFirst : {true, false})
	{
		Io::RecordList records(size_t(c.frames));
		Io io(&records);
		setFrames(io, c);
		Properties p;
		if (modeFirst)
			p.setParam("mode", int(Io::Save));
		p.setParam("matrixFormat", int(Io::IniFormat));
		if (!modeFirst)
			p.setParam("mode", int(Io::Save));
		const std::string out = dir.sub(modeFirst ? "modeFirst" : "formatFirst").string();
		p.setParam("path", out);
		io.configure(&p);
		Log::Capture capture(0);
		io.compute();
		EXPECT_EQ(io.status(), Algorithm::Unusable) << modeFirst;
		EXPECT_EQ(capture.count("matrixFormat = 3: no such format in save mode (choices 0, 1, 2, 4)"), 1u) << modeFirst;
		EXPECT_TRUE(std::filesystem::is_empty(out)) << modeFirst;

		// A format of the mode clears the refusal.
		p.setParam("matrixFormat", int(Io::OpenGL));
		io.configure(&p);
		io.compute();
		EXPECT_NE(io.status(), Algorithm::Unusable) << modeFirst;
	}
}

// Matrix files are read as regular files only: a FIFO is refused at once, never waited on.
TEST(ProjectionMatrixIo, MatrixFilesThatAreNoRegularFilesAreRefused)
{
	TestSupport::TempFolder dir;
	ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
	Log::Capture capture(0);
	Matrix34dList out{Matrix34d::Zero()};
	EXPECT_FALSE(readProjectionMatrices((dir.path() / "fifo").string(), out));
	EXPECT_TRUE(out.empty());
	EXPECT_EQ(capture.count("Could not open " + (dir.path() / "fifo").string() + ": it is not a regular file"), 1u);
	ConeBeamGeometry g;
	EXPECT_FALSE(g.loadMatrices((dir.path() / "fifo").string(), 64, 48, ConeBeamGeometry::OpenCV3x4));
	EXPECT_EQ(capture.count("Could not open " + (dir.path() / "fifo").string() + ": it is not a regular file"), 2u);
	EXPECT_FALSE(g.loadMatrices((dir.path() / "fifo.dat").string(), 64, 48, ConeBeamGeometry::IniFormat));
	std::filesystem::rename(dir.path() / "fifo", dir.path() / "fifo.dat");
	EXPECT_FALSE(g.loadMatrices((dir.path() / "fifo.dat").string(), 64, 48, ConeBeamGeometry::IniFormat));
	EXPECT_EQ(capture.count("Could not open " + (dir.path() / "fifo.dat").string() + ": it is not a regular file"), 1u);
}
