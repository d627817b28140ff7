// NRRD export and import: values, intensity mapping and placement survive a round trip; the
// placement other tools read (space directions and origin, checked through Teem itself) is the
// host's; damaged or unsupported files are refused with a message.
#include "host/imageio/NrrdFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/host/imageio/ImageIoTestFolder.h"
#include "tests/support/Images.h"

#include <teem/nrrd.h>
#include <zlib.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::TestSupport;

namespace
{
	class NrrdFileTest : public TestSupport::ImageIoTest
	{
	protected:
		static std::string read(const std::string& file)
		{
			std::ifstream in(file, std::ios::binary);
			std::stringstream s;
			s << in.rdbuf();
			return s.str();
		}
		void write(const std::string& name, const std::string& bytes) const { std::ofstream(path(name), std::ios::binary) << bytes; }
		/// A list of `frames` raw float frames written by Teem itself, and the values written.
		std::vector<float> writeFrames(const std::string& name, size_t width, size_t height, size_t frames) const
		{
			std::vector<float> values(width * height * frames);
			for (size_t i = 0; i < values.size(); ++i)
				values[i] = float(i % 1000003) * 0.5f + float(i / (width * height));
			Nrrd* n = nrrdNew();
			EXPECT_EQ(nrrdWrap_va(n, values.data(), nrrdTypeFloat, 3, width, height, frames), 0);
			n->axis[2].kind = nrrdKindList;
			NrrdIoState* io = nrrdIoStateNew();
			io->encoding = nrrdEncodingRaw;
			EXPECT_EQ(nrrdSave(path(name).c_str(), n, io), 0);
			nrrdIoStateNix(io);
			nrrdNix(n);
			return values;
		}
		/// The file's frames hold `values` in turn.
		static void expectFrames(const std::string& file, const std::vector<float>& values, size_t frames)
		{
			std::string error;
			auto loaded = NrrdFile::load(file, &error);
			ASSERT_TRUE(loaded) << error;
			ASSERT_EQ(loaded->size(), int(frames));
			const size_t frameValues = values.size() / frames;
			for (size_t f = 0; f < frames; ++f)
				EXPECT_EQ(std::memcmp(loaded->mem(int(f))->rawData(), values.data() + f * frameValues, frameValues * sizeof(float)), 0) << f;
		}
	};

	Eigen::Matrix4d somePose()
	{
		Eigen::Affine3d pose = Eigen::Translation3d(12.5, -3.25, 40.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
		return pose.matrix();
	}

	void expectSameFrames(const SharedImageSet& a, const SharedImageSet& b)
	{
		ASSERT_EQ(a.size(), b.size());
		for (int i = 0; i < a.size(); ++i)
		{
			const auto& da = a.get(i)->descriptor();
			const auto& db = b.get(i)->descriptor();
			EXPECT_EQ(da.pixelType, db.pixelType);
			EXPECT_EQ(da.dimensions(), db.dimensions());
			EXPECT_EQ(da.channels, db.channels);
			EXPECT_TRUE(da.spacing.isApprox(db.spacing, 1e-12)) << da.toString() << " vs " << db.toString();
			EXPECT_EQ(da.shift, db.shift);
			EXPECT_EQ(da.scale, db.scale);
			EXPECT_EQ(std::memcmp(a.mem(i)->rawData(), b.mem(i)->rawData(), size_t(da.byteSize())), 0) << "frame " << i;
			EXPECT_LT((a.get(i)->matrixToWorld() - b.get(i)->matrixToWorld()).cwiseAbs().maxCoeff(), 1e-9) << "frame " << i;
		}
	}
}

TEST_F(NrrdFileTest, FloatVolumeRoundTripsAndIsPlacedForOtherTools)
{
	auto set = makeSet<float>(1, 5, 4, 3, 1, [](int, int x, int y, int z, int) { return 0.37f * float(x + 7 * y - 11 * z) - 1.0f; });
	ImageDescriptor d = set->get(0)->descriptor();
	d.spacing = Eigen::Vector3d(0.5, 0.75, 1.25);
	set->get(0)->setDescriptor(d);
	set->get(0)->setMatrixToWorld(somePose());
	set->setName("phantom");
	set->setModality(Data::Modality::CT);

	std::string error;
	ASSERT_TRUE(NrrdFile::save(path("v.nrrd"), *set, &error)) << error;
	auto loaded = NrrdFile::load(path("v.nrrd"), &error);
	ASSERT_TRUE(loaded) << error;
	expectSameFrames(*set, *loaded);
	EXPECT_EQ(loaded->name(), "phantom");
	EXPECT_EQ(loaded->modality(), Data::Modality::CT);

	// What another reader sees: pixel (i, j, k) at origin + i d0 + j d1 + k d2, in LPS.
	Nrrd* n = nrrdNew();
	ASSERT_EQ(nrrdLoad(n, path("v.nrrd").c_str(), nullptr), 0);
	EXPECT_EQ(n->space, nrrdSpaceLeftPosteriorSuperior);
	const ImageDescriptorWorld world(d, somePose());
	for (const Eigen::Vector3d& pixel : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(4, 3, 2), Eigen::Vector3d(1, 2, 0)})
	{
		Eigen::Vector3d p(n->spaceOrigin[0], n->spaceOrigin[1], n->spaceOrigin[2]);
		for (int a = 0; a < 3; ++a)
			p += pixel[a] * Eigen::Vector3d(n->axis[a].spaceDirection[0], n->axis[a].spaceDirection[1], n->axis[a].spaceDirection[2]);
		EXPECT_LT((p - world.pixelToWorld(pixel)).norm(), 1e-9);
	}
	nrrdNuke(n);

	// Further header fields come back as written, beside those of other writers; fields that
	// would break the header or pass for the writer's own are refused.
	const std::vector<std::pair<std::string, std::string>> fields = {{"kestrion_i0", "0.30000000000000004"}, {"note of another tool", "a b := c"}};
	ASSERT_TRUE(NrrdFile::save(path("f.nrrd"), *set, &error, false, nullptr, fields)) << error;
	std::vector<std::pair<std::string, std::string>> read;
	ASSERT_TRUE(NrrdFile::load(path("f.nrrd"), &error, &read)) << error;
	EXPECT_EQ(read, fields);
	for (const auto& bad : {std::pair<std::string, std::string>{"kestrion_modality", "2"}, {"two\nlines", "x"}, {"key", "two\nlines"}, {"a:=b", "c"}})
	{
		EXPECT_FALSE(NrrdFile::save(path("f.nrrd"), *set, &error, false, nullptr, {bad})) << bad.first;
		EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
	}
	ASSERT_TRUE(NrrdFile::load(path("f.nrrd"), &error, &read)) << error;
	EXPECT_EQ(read, fields);
}

TEST_F(NrrdFileTest, StoredValuesAndIntensityMappingRoundTrip)
{
	struct Case
	{
		const char* name;
		std::function<std::unique_ptr<SharedImageSet>()> make;
	};
	const Case cases[] = {
		{"uint16 volume with shift and scale",
			[] {
				auto s = makeSet<std::uint16_t>(1, 4, 3, 2, 1, [](int, int x, int y, int z, int) { return 60000 - 1000 * x - 97 * y - 13 * z; });
				ImageDescriptor d = s->get(0)->descriptor();
				d.shift = 1024.0;
				d.scale = 0.5;
				s->get(0)->setDescriptor(d);
				return s;
			}},
		{"stack of ten 2-D frames", [] { return makeSet<float>(10, 6, 5, 1, 1, [](int i, int x, int y, int, int) { return i * 100 + x + 10 * y; }); }},
		{"two-channel int8 image", [] { return makeSet<std::int8_t>(1, 3, 2, 1, 2, [](int, int x, int y, int, int c) { return x - 2 * y + 50 * c - 60; }); }},
		{"stack of double volumes", [] { return makeSet<double>(3, 2, 2, 2, 1, [](int i, int x, int y, int z, int) { return 1e-300 * (i + x + y + z + 1); }); }},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = c.make();
		set->setMatrixToWorld(somePose());
		std::string error;
		ASSERT_TRUE(NrrdFile::save(path("s.nrrd"), *set, &error)) << error;
		auto loaded = NrrdFile::load(path("s.nrrd"), &error);
		ASSERT_TRUE(loaded) << error;
		expectSameFrames(*set, *loaded);
	}
}

TEST_F(NrrdFileTest, DamagedOrUnsupportedFilesAreRefusedWithAReason)
{
	auto set = makeSet<float>(1, 4, 4, 3, 1, [](int, int x, int y, int z, int) { return x + y + z; });
	ASSERT_TRUE(NrrdFile::save(path("good.nrrd"), *set));
	const std::string good = read(path("good.nrrd"));
	const size_t headerEnd = good.find("\n\n") + 2;
	const std::string header = good.substr(0, headerEnd);
	const auto replaced = [&](const std::string& from, const std::string& to) {
		std::string h = header;
		const size_t at = h.find(from);
		EXPECT_NE(at, std::string::npos) << from;
		return h.replace(at, from.size(), to) + good.substr(headerEnd);
	};
	struct Case
	{
		const char* name;
		std::string bytes;
		const char* reason;
	};
	const Case cases[] = {
		{"truncated data", good.substr(0, good.size() - 10), "truncated"},
		{"header only", header, "truncated"},
		{"sizes larger than the data", replaced("sizes: 4 4 3", "sizes: 4 4 4"), "truncated"},
		{"sizes smaller than the data", replaced("sizes: 4 4 3", "sizes: 4 4 2"), "disagree"},
		{"huge sizes", replaced("sizes: 4 4 3", "sizes: 400000 400000 300000"), "truncated"},
		{"unknown type", replaced("type: float", "type: complex"), "type"},
		{"64-bit integers", replaced("type: float", "type: int64"), "not supported"},
		{"detached data", replaced("encoding: raw", "encoding: raw\ndata file: /etc/passwd"), "separate file"},
		{"gzip holding more than the sizes", [&] {
			 // The good file's pixels, compressed, under a header that claims one slice less.
			 std::string h = replaced("encoding: raw", "encoding: gzip");
			 h = h.substr(0, h.find("\n\n") + 2);
			 h.replace(h.find("sizes: 4 4 3"), 12, "sizes: 4 4 2");
			 std::string packed(compressBound(uLong(good.size() - headerEnd)), '\0');
			 uLongf length = uLongf(packed.size());
			 compress(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(good.data() + headerEnd), uLong(good.size() - headerEnd));
			 return h + packed.substr(0, length);
		 }(), "disagree"},
		{"gzip claiming more than it can hold", replaced("encoding: raw", "encoding: gzip").replace(header.find("sizes: 4 4 3"), 12, "sizes: 400 400 300"), "can hold"},
		{"truncated gzip data", [&] {
			 std::string h = replaced("encoding: raw", "encoding: gzip");
			 return h.substr(0, h.find("\n\n") + 2) + std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x63\x60", 12);
		 }(), "damaged or truncated"},
		{"raw data called gzip", replaced("encoding: raw", "encoding: gzip"), "damaged or truncated"},
		{"bzip2 data", replaced("encoding: raw", "encoding: bzip2"), "not supported"},
		// The library's key/value list is quadratic in its length: long headers never reach it.
		{"100 000 key/value lines", [&] {
			 std::string keys;
			 for (int k = 0; k < 100000; ++k)
				 keys += "k" + std::to_string(k) + ":=v\n";
			 return replaced("encoding: raw\n", "encoding: raw\n" + keys);
		 }(), "lines, more than the 4096 read"},
		{"no blank line in the first MiB", "NRRD0004\n" + std::string(size_t(1) << 21, '#'), "within its first MiB"},
		// A list of a million frames of one pixel would cost a kilobyte of bookkeeping per byte.
		{"a million one-pixel frames", "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 1 1 1000000\nkinds: domain domain list\nencoding: raw\n\n" +
			 std::string(1000000, '\0'), "frames of 1 bytes; at most 65536 such frames are read"},
		{"not an NRRD file", "P5\n4 4\n255\n", "not an NRRD"},
		{"magic alone", "NRRD0004\n", ""},
		// Headers the NRRD library leaks on when it refuses them are refused before it sees them.
		{"text after the magic", "NRRD0004nan\ntype: uint8\ndimension: 1\nsizes: 2\nencoding: raw\n\n\x01\x02", "not an NRRD magic"},
		{"kinds before the dimension", "NRRD0004\nkinds: space\ntype: uint8\ndimension: 1\nsizes: 2\nencoding: raw\n\n\x01\x02", "before their number"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		write("bad.nrrd", c.bytes);
		std::string error;
		EXPECT_EQ(NrrdFile::load(path("bad.nrrd"), &error), nullptr);
		EXPECT_FALSE(error.empty());
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
	}
}

TEST_F(NrrdFileTest, GzipEncodedFilesWrittenByAnotherWriterAreRead)
{
	// Written through Teem directly, so the reader meets a file this host never writes.
	std::vector<std::uint16_t> values(5 * 3 * 2);
	for (size_t i = 0; i < values.size(); ++i)
		values[i] = std::uint16_t(1000 + 37 * i);
	Nrrd* n = nrrdNew();
	ASSERT_EQ(nrrdWrap_va(n, values.data(), nrrdTypeUShort, 3, size_t(5), size_t(3), size_t(2)), 0);
	const double spacings[3] = {0.5, 2.0, 3.0};
	nrrdAxisInfoSet_nva(n, nrrdAxisInfoSpacing, spacings);
	NrrdIoState* io = nrrdIoStateNew();
	io->encoding = nrrdEncodingGzip;
	ASSERT_EQ(nrrdSave(path("z.nrrd").c_str(), n, io), 0);
	nrrdIoStateNix(io);
	nrrdNix(n);

	std::string error;
	auto loaded = NrrdFile::load(path("z.nrrd"), &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->size(), 1);
	const auto& d = loaded->get(0)->descriptor();
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(5, 3, 2));
	EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 2.0, 3.0));
	EXPECT_EQ(std::memcmp(loaded->mem(0)->rawData(), values.data(), values.size() * 2), 0);
}

TEST_F(NrrdFileTest, RefusedSaveKeepsTheExistingFile)
{
	auto good = makeSet<float>(1, 3, 3, 1, 1, [](int, int x, int, int, int) { return x; });
	ASSERT_TRUE(NrrdFile::save(path("keep.nrrd"), *good));
	const std::string before = read(path("keep.nrrd"));
	SharedImageSet mixed;
	mixed.add(makeImage<float>(3, 3));
	mixed.add(makeImage<float>(4, 3));
	std::string error;
	EXPECT_FALSE(NrrdFile::save(path("keep.nrrd"), mixed, &error));
	EXPECT_NE(error.find("differ"), std::string::npos) << error;
	EXPECT_EQ(read(path("keep.nrrd")), before);
}

// Gzip data is inflated once, straight into the frames: a stream that crosses every frame boundary
// fills each frame with its own values.
TEST_F(NrrdFileTest, GzipFramesOfAListAxisAreFilledInTurn)
{
	std::vector<std::uint16_t> values(5 * 3 * 4);
	for (size_t i = 0; i < values.size(); ++i)
		values[i] = std::uint16_t(3 * i + 1);
	Nrrd* n = nrrdNew();
	ASSERT_EQ(nrrdWrap_va(n, values.data(), nrrdTypeUShort, 3, size_t(5), size_t(3), size_t(4)), 0);
	n->axis[2].kind = nrrdKindList;
	NrrdIoState* io = nrrdIoStateNew();
	io->encoding = nrrdEncodingGzip;
	ASSERT_EQ(nrrdSave(path("frames.nrrd").c_str(), n, io), 0);
	nrrdIoStateNix(io);
	nrrdNix(n);

	std::string error;
	auto loaded = NrrdFile::load(path("frames.nrrd"), &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->size(), 4);
	for (int f = 0; f < 4; ++f)
	{
		EXPECT_EQ(loaded->get(f)->descriptor().dimensions(), Eigen::Vector3i(5, 3, 1));
		EXPECT_EQ(std::memcmp(loaded->mem(f)->rawData(), values.data() + 15 * f, 15 * 2), 0) << f;
	}
}

TEST_F(NrrdFileTest, RawFramesLargerThanAReadPartAreFilledInTurn)
{
	// Raw data is read in parts of a few MiB by several threads: frames that span parts, and
	// parts that start inside a frame, land where they belong.
	constexpr size_t kFrames = 3;
	const auto values = writeFrames("frames.nrrd", 1030, 1031, kFrames);
	expectFrames(path("frames.nrrd"), values, kFrames);
}

TEST_F(NrrdFileTest, StacksOfSmallFramesLoadInOrderAndCutOnesAreRefused)
{
	// Frames of less than a huge page, many megabytes in all: they are made on several threads
	// and read in parts by several, and each lands in its place. A file cut inside a frame, or by
	// its last byte, is refused before a byte is read, with the sizes it lacks.
	constexpr size_t kWidth = 512, kHeight = 400, kFrames = 12;
	const auto values = writeFrames("stack.nrrd", kWidth, kHeight, kFrames);
	expectFrames(path("stack.nrrd"), values, kFrames);

	const std::string whole = read(path("stack.nrrd"));
	const size_t dataBytes = values.size() * sizeof(float);
	std::string error;
	for (const size_t missing : {dataBytes / 2 - kWidth * kHeight, size_t(1)})
	{
		write("cut.nrrd", whole.substr(0, whole.size() - missing));
		EXPECT_EQ(NrrdFile::load(path("cut.nrrd"), &error), nullptr);
		EXPECT_EQ(error, "the file is truncated: the header's sizes (512 400 12) need " + std::to_string(dataBytes) + " bytes of pixel data, the file holds " +
			std::to_string(dataBytes - missing)) << missing;
	}
}
