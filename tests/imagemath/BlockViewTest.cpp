/*
 * Cuts boxes out of frames and sets with block() and checks what a box presents as its dimensions,
 * which image element it reads, what it writes and which GLSL it generates. Reading and writing
 * follow different rules: a read outside the image is answered by the leaf's wrap mode, while an
 * assignment to a box that reaches outside is refused whole. The CPU and GLSL tests belong
 * together, since the texture matrix has to land on the pixel that the box's imagePosition names.
 * Expected values come from position ramps or constants, so a wrong offset or axis shows up as a
 * wrong number.
 */
#include "host/core/LogCapture.h"
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

TEST(BlockViews, PresentBoxesAsLowerDimensionalImages)
{
	// Frames of 4 x 6 x 3 (ramp x + 10 y + 100 z, plus 10000 per frame).
	auto set = makeSet(2, ImageDescriptor(PixelType::Float, 4, 6, 3, 1));
	struct Case
	{
		const char* name;
		Eigen::Vector3i offset, size, presented;
		// Frame position read by block element (x, y, z).
		std::function<Eigen::Vector3i(int, int, int)> source;
	};
	// Axes of length 1 move behind the longer ones, which keep their order: {4, 1, 3} is presented
	// as {4, 3, 1} and {1, 6, 1} as {6, 1, 1}. The slab has no such axis and keeps its shape. In
	// the first case block element (2, 1, 0) therefore reads frame position (2, 5, 1), which is
	// 152 in the ramp of frame 0.
	const Case cases[] = {
	    {"row of every slice", {0, 5, 0}, {4, 1, 3}, {4, 3, 1}, [](int x, int y, int) { return Eigen::Vector3i(x, 5, y); }},
	    {"column", {3, 0, 0}, {1, 6, 1}, {6, 1, 1}, [](int x, int, int) { return Eigen::Vector3i(3, x, 0); }},
	    {"x-z plane at x", {2, 0, 0}, {1, 6, 3}, {6, 3, 1}, [](int x, int y, int) { return Eigen::Vector3i(2, x, y); }},
	    {"slab", {1, 2, 1}, {3, 2, 2}, {3, 2, 2}, [](int x, int y, int z) { return Eigen::Vector3i(1 + x, 2 + y, 1 + z); }},
	};
	for (const Case& c : cases)
	{
		auto block = SetLeaf(*set).block(c.offset, c.size);
		const ImageDescriptor d = block.imgDesc();
		EXPECT_EQ(d.dimensions(), c.presented) << c.name;
		EXPECT_EQ(block.numImgs(), 2) << c.name;
		// The destination takes the presented dimensions, not the box size. Its fill of -1 occurs
		// nowhere in the ramp, so an element left unwritten fails the comparison below.
		auto out = makeSet(2, ImageDescriptor(PixelType::Float, c.presented.x(), c.presented.y(), c.presented.z(), 1), 0.0,
		                   [](int, int, int, int) { return -1; });
		ASSERT_TRUE(SetLeaf(*out).assign(block)) << c.name;
		for (int i = 0; i < 2; ++i)
			for (int z = 0; z < c.presented.z(); ++z)
				for (int y = 0; y < c.presented.y(); ++y)
					for (int x = 0; x < c.presented.x(); ++x)
					{
						const Eigen::Vector3i q = c.source(x, y, z);
						ASSERT_EQ(typed<float>(*out, i).at(x, y, z), typed<float>(*set, i).at(q.x(), q.y(), q.z())) << c.name << " frame " << i;
					}
	}
	// Spacing, shift and scale are the image's, not reordered.
	SharedImage frame(constantImage<float>(4, 6, 3, 1, 0));
	ImageDescriptor spaced = frame.descriptor();
	spaced.spacing = Eigen::Vector3d(0.5, 0.7, 1.0);
	frame.setDescriptor(spaced);
	// The second presented axis runs along the frame's z, yet the second spacing entry stays 0.7
	// instead of becoming 1.0.
	const ImageDescriptor d = FrameLeaf(&frame).block({0, 5, 0}, {4, 1, 3}).imgDesc();
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(4, 3, 1));
	EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.7, 1.0));
}

TEST(BlockViews, ReadsOutsideTheImage)
{
	// 3 x 2 frame storing (v + 1) * 2 for v = x + 10 y.
	auto image = makeImage<float>(3, 2, 1, 1, [](int x, int y, int, int) { return (x + 10 * y + 1) * 2.0; });
	ImageDescriptor d = image->descriptor();
	d.shift = 1;
	d.scale = 2;
	image->setDescriptorKeepingLayout(d);
	SharedImage frame(std::move(image));
	// One value per channel, and the frame has a single channel, so -7 is the one expected below.
	const std::array<float, 4> border{-7, -8, -9, -10};
	struct Case
	{
		const char* name;
		Wrap wrap;
		int x, y;
		double expected;
	};
	// Inside the image the mapping is undone: position (1, 1) stores (11 + 1) * 2 = 24 and reads
	// 24 / 2 - 1 = 11. The border value skips that step, otherwise -7 would arrive as -4.5. Repeat
	// at x = 4 expects column 2, giving 12, where true repetition would take column 1 and give 11.
	const Case cases[] = {
	    {"inside", ClampToBorder, 1, 1, 11},
	    {"border colour, unmapped", ClampToBorder, -1, 0, -7},
	    {"border beyond the last row", ClampToBorder, 0, 2, -7},
	    {"edge: x = -2 reads column 0", ClampToEdge, -2, 1, 10},
	    {"edge: beyond the last column", ClampToEdge, 5, 0, 2},
	    {"other wraps behave like the edge", Repeat, 4, 1, 12},
	};
	for (const Case& c : cases)
	{
		// A block whose box starts at (x, y): its element (0, 0) is the image position (x, y).
		auto block = Array<SharedImage>(&frame, false, Nearest, c.wrap, border).block({c.x, c.y, 0}, {2, 2, 1});
		auto cpu = block.convertToMemImgExpr<float>();
		EXPECT_EQ(cpu.eval(0, internal::Position{0, 0, 0, 0}), c.expected) << c.name;
	}
	// The same box over a typed image.
	auto block = Array<SharedImage>(&frame, false, Nearest, ClampToBorder, border).block({-1, 0, 0}, {2, 2, 1});
	// cloneLeaf puts the box, wrap mode and border onto the typed image. With the box starting at
	// x = -1, block element (1, 1) is image position (0, 1) with value 10, and element (0, 1)
	// falls on the border.
	auto typedBlock = block.cloneLeaf(TypedImage<float>::cast(frame.mem()));
	EXPECT_EQ(typedBlock.eval(0, internal::Position{1, 1, 0, 0}), 10.0);
	EXPECT_EQ(typedBlock.eval(0, internal::Position{0, 1, 0, 0}), -7.0);
	const auto copy = typedBlock;
	EXPECT_EQ(copy.deviceStrategy(), CpuOnly) << "copies of typed blocks only run on the CPU";
}

TEST(BlockViews, AssignmentWritesOnlyTheBox)
{
	SharedImage frame(constantImage<std::uint8_t>(5, 4, 1, 1, 0));
	FrameLeaf leaf(&frame);
	auto box = leaf.block({1, 1, 0}, {3, 2, 1});
	// The box is operand and output at once, so each element must read its own position before it
	// is overwritten: 0 + 7 = 7.
	ASSERT_TRUE(box.assign(box + 7.0));
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 5; ++x)
			EXPECT_EQ(typed<std::uint8_t>(frame).at(x, y), (x >= 1 && x <= 3 && y >= 1 && y <= 2) ? 7 : 0) << x << ", " << y;
	// A box reaching outside the image is refused before anything is written.
	const std::pair<Eigen::Vector3i, Eigen::Vector3i> outside[] = {{{3, 0, 0}, {4, 1, 1}}, {{-1, 0, 0}, {2, 2, 1}}, {{0, 0, 1}, {5, 4, 1}}};
	for (const auto& [offset, size] : outside)
	{
		Log::Capture capture;
		auto bad = leaf.block(offset, size);
		EXPECT_FALSE(bad.assign(9.0));
		EXPECT_EQ(capture.count("Expression output block reaches outside its image"), 1u);
	}
	// Pixel (4, 0) lies in the first refused box and (0, 0) in the second, so a partly executed
	// assignment would have left a 9 in one of them.
	EXPECT_EQ(typed<std::uint8_t>(frame).at(4, 0), 0);
	EXPECT_EQ(typed<std::uint8_t>(frame).at(0, 0), 0);
}

TEST(BlockViews, GlslReadsTheBox)
{
	SharedImage frame(constantImage<float>(4, 6, 3, 1, 0));
	const Eigen::Vector3i extent(4, 6, 3);
	auto block = FrameLeaf(&frame).block({1, 5, 0}, {3, 1, 3});
	// The lookup goes through the block matrix first, because the texture coordinate spans the
	// block and not the whole image.
	const std::string coordinate = "(image0Block * vec4(kestrionTexCoord, 1.0)).xyz";
	EXPECT_EQ(block.evalString(true), "(texture(image0, " + coordinate + ").r * image0Scale + image0Offset)");
	std::string declarations;
	std::vector<int> units;
	block.getUniformDefinitionList(declarations, units, "");
	EXPECT_NE(declarations.find("uniform mat4 image0Block;\n"), std::string::npos);
	// Two blocks of one frame read their own boxes through their own samplers.
	EXPECT_EQ((block + FrameLeaf(&frame).block({0, 0, 0}, {3, 1, 3})).evalString(true).find("image1Block") != std::string::npos, true);
	// The matrix takes the texture coordinate of every block pixel centre to the centre of the
	// image pixel that the CPU reads there.
	const Eigen::Matrix4d m = block.blockTextureMatrix();
	const Eigen::Vector3i size = block.imgDesc().dimensions();
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
			{
				// Pixel centres sit at (index + 0.5) / size on both sides. Block element (2, 1, 0)
				// of the presented 3 x 3 x 1 image has t = (2.5/3, 1.5/3, 0.5) and reads image
				// pixel (3, 5, 1), so the matrix must give (3.5/4, 5.5/6, 1.5/3).
				const Eigen::Vector3d t = (Eigen::Vector3d(x, y, z).array() + 0.5) / size.cast<double>().array();
				const Eigen::Vector3i q = block.box().imagePosition(x, y, z);
				const Eigen::Vector3d expected = (q.cast<double>().array() + 0.5) / extent.cast<double>().array();
				EXPECT_TRUE((m * t.homogeneous()).head<3>().isApprox(expected, 1e-12)) << x << ", " << y << ", " << z;
			}
	auto bordered = Array<SharedImage>(&frame, false, Nearest, ClampToBorder, {1, 2, 3, 4}).block({1, 5, 0}, {3, 1, 3});
	// A coordinate equals its own clamp to 0..1 just when it lies inside the image. The border
	// branch leaves out scale and offset, matching the unmapped border of the CPU read.
	EXPECT_EQ(bordered.evalString(true), "(all(equal(clamp(" + coordinate + ", 0.0, 1.0), " + coordinate + ")) ? (texture(image0, " + coordinate +
	                                         ").r * image0Scale + image0Offset) : image0Border.r)");
}
