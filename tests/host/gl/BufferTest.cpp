/*
 * Checks GL buffers against a real context: how arrays are laid out in bytes, how each is
 * described as a vertex attribute, and whether a draw call can use the result. Data goes in
 * through setSubData, setData or VertexData::assign and is read back from the buffer to compare it
 * with the source. The last test also renders into a texture and inspects its pixels. The tests
 * end with expectNoGlError, so a GL error fails them even when the values match.
 */
#include "frame/sdk/GlBuffer.h"
#include "host/core/LogCapture.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

#include <cstring>

namespace Kestrion::Test
{
	namespace
	{
		// The offset is in bytes but the count is in elements of T. A failed read is recorded as a
		// test failure and does not stop the test.
		template <class T>
		std::vector<T> readBack(const GL::Buffer& buffer, std::size_t offset, std::size_t count)
		{
			std::vector<T> values(count);
			EXPECT_TRUE(buffer.getSubData(offset, count * sizeof(T), values.data()));
			return values;
		}

		// EXPECT_EQ would not find this operator, since argument-dependent lookup searches the
		// namespace of VertexAttrib and not this one. The tests therefore compare inside
		// EXPECT_TRUE.
		bool operator==(const GL::VertexBuffer::VertexAttrib& a, const GL::VertexBuffer::VertexAttrib& b)
		{
			return a.count == b.count && a.components == b.components && a.type == b.type && a.stride == b.stride && a.normalized == b.normalized && a.inUse == b.inUse;
		}
	}

	using BufferTest = GlTest;

	TEST_F(BufferTest, SetSubDataSkipsEmptySpans)
	{
		const std::vector<Eigen::Vector3d> points = {{1, 2, 3}, {4, 5, 6}};
		const std::vector<float> none;
		const std::vector<Eigen::Vector3f> vectors = {{7, 8, 9}};
		GL::Buffer buffer;
		// 8 bytes left free in front, 48 for two points of three doubles, and 12 for one vector of
		// three floats.
		ASSERT_TRUE(buffer.allocateBuffer(8 + 48 + 12));
		buffer.setSubData(8, Utils::Span<const Eigen::Vector3d>(points), Utils::Span<const float>(none), Utils::Span<const Eigen::Vector3f>(vectors));
		EXPECT_EQ(readBack<Eigen::Vector3d>(buffer, 8, 2), points);
		// The vectors sit directly behind the points: the empty span took no room.
		EXPECT_EQ(readBack<Eigen::Vector3f>(buffer, 8 + 48, 1), vectors);
		expectNoGlError();
	}

	TEST_F(BufferTest, WritesOutsideTheAllocationAreRefused)
	{
		GL::Buffer buffer;
		ASSERT_TRUE(buffer.allocateBuffer(16));
		const float values[4] = {1, 2, 3, 4};
		Log::Capture capture;
		// 16 bytes from offset 4 would end at 20, past the 16 allocated. The same write at offset
		// 0 ends exactly at 16 and is allowed.
		EXPECT_FALSE(buffer.glBufferSubDataImpl(buffer.target(), 4, sizeof(values), values));
		EXPECT_TRUE(buffer.glBufferSubDataImpl(buffer.target(), 0, sizeof(values), values));
		EXPECT_EQ(capture.entries("GL.Buffer", Log::Error).size(), 1u);
		// A write that had reached GL with this range would have raised GL_INVALID_VALUE, so the
		// refusal must come before the call.
		expectNoGlError();
	}

	TEST_F(BufferTest, SetDataDescribesEachArray)
	{
		GL::VertexBuffer buffer;
		const std::vector<Eigen::Vector3d> points = {{0.1, 0.2, 0.3}};
		const std::vector<Eigen::Vector3f> vectors = {{1, 0, 0}, {0, 1, 0}};
		buffer.setData(points, vectors);
		ASSERT_EQ(buffer.attributes().size(), 2u);
		// One element of three doubles, with a stride of 3 * 8 = 24 bytes. The extra parentheses
		// keep the macro from splitting its argument at the commas in the braces.
		EXPECT_TRUE((buffer.attributes()[0] == GL::VertexBuffer::VertexAttrib{1, 3, GL_DOUBLE, 24, false, true}));
		EXPECT_TRUE((buffer.attributes()[1] == GL::VertexBuffer::VertexAttrib{2, 3, GL_FLOAT, 12, false, true}));
		EXPECT_EQ(buffer.size(), 24u + 24u);
		// Points stay doubles.
		EXPECT_EQ(readBack<Eigen::Vector3d>(buffer, 0, 1), points);
		EXPECT_EQ(readBack<Eigen::Vector3f>(buffer, 24, 2), vectors);

		// Empty arrays keep their slot and type and are only marked as not in use, so the
		// attributes behind them do not change index.
		buffer.setData(std::vector<Eigen::Vector3d>{}, std::vector<Eigen::Vector3f>{});
		ASSERT_EQ(buffer.attributes().size(), 2u);
		EXPECT_FALSE(buffer.attributes()[0].inUse);
		EXPECT_FALSE(buffer.attributes()[1].inUse);
		EXPECT_EQ(buffer.attributes()[0].type, unsigned(GL_DOUBLE));
		expectNoGlError();
	}

	TEST_F(BufferTest, VertexDataAssignsThreeArraysAndDrawsWithFixedFunctionPipeline)
	{
		// A triangle covering the lower-left half of the viewport.
		const std::vector<Eigen::Vector3d> points = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}};
		const std::vector<float> scalars = {0.5f, 1.5f, 2.5f};
		const std::vector<Eigen::Vector3f> vectors = {};
		GL::VertexBuffer buffer;
		const GL::FixedFunctionPipeline::VertexData<> data{points, scalars, vectors};
		data.assign(buffer);
		ASSERT_EQ(buffer.attributes().size(), 3u);
		EXPECT_TRUE((buffer.attributes()[1] == GL::VertexBuffer::VertexAttrib{3, 1, GL_FLOAT, 4, false, true}));
		EXPECT_FALSE(buffer.attributes()[2].inUse);
		// The scalars start behind the three points, at 3 * 24 = 72 bytes.
		EXPECT_EQ(readBack<float>(buffer, 72, 3), scalars);
		buffer.unbind();

		auto target = GL::Texture::fromImage(TypedImage<std::uint8_t>(4, 4, 1, 4));
		{
			// Declared before the framebuffer and so destroyed after it; both are gone before the
			// texture is downloaded.
			GL::StateGuard guard;
			GL::Framebuffer framebuffer;
			ASSERT_TRUE(framebuffer.attach(*target));
			framebuffer.bind();
			GL::FixedFunctionPipeline::get()->draw(buffer, GL_TRIANGLES, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), {1.0, 0.0, 1.0, 1.0});
		}
		TypedImage<std::uint8_t> image(4, 4, 1, 4);
		ASSERT_TRUE(target->download(image));
		// With identity matrices the points are clip coordinates and the long edge is x + y = 0.
		// On 4 x 4 pixels, the centre of (0, 0) is (-0.75, -0.75), inside; that of (3, 3) is
		// (0.75, 0.75), outside.
		EXPECT_EQ(image.at(0, 0, 0, 0), 255); // inside: magenta
		EXPECT_EQ(image.at(0, 0, 0, 1), 0);
		EXPECT_EQ(image.at(0, 0, 0, 2), 255);
		EXPECT_EQ(image.at(3, 3, 0, 0), 0); // outside: untouched
		expectNoGlError();
	}
}
