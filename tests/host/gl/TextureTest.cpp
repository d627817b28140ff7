/*
 * Tests texture transfers for every combination of six pixel types, one to four channels, and 2D
 * or 3D. Random images are uploaded and then compared in two ways: downloaded again bit by bit,
 * and read in a shader as normalised values. Further tests check that unsupported layouts and
 * mismatched images are refused without harm to the contents, and that transfers leave the
 * caller's pixel store settings as they were. The last test checks the mapping between stored and
 * normalised values without a GL context.
 */
#include "host/core/LogCapture.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/GlUtils.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

#include <cstring>
#include <random>

namespace Kestrion::Test
{
	namespace
	{
		/// Random values over the element type's whole range (finite values for half and float).
		std::unique_ptr<MemImage> randomImage(const ImageDescriptor& d, unsigned seed)
		{
			auto image = MemImage::create(d);
			// A fixed seed gives the same values on every run, so a failure can be repeated.
			std::mt19937 random(seed);
			visitPixelType(
				d.pixelType,
				[&](auto zero) {
					using T = decltype(zero);
					for (std::int64_t i = 0; i < image->descriptor().elementCount(); ++i)
					{
						// Half is a class and not a standard floating-point type, so it has to be
						// named. Integers are drawn as long long because the standard does not
						// allow 8-bit types in uniform_int_distribution.
						if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, Half>)
							image->setValueAt(i, std::uniform_real_distribution<double>(-1000.0, 1000.0)(random));
						else
							image->setValueAt(i, static_cast<double>(std::uniform_int_distribution<long long>(std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max())(random)));
					}
					// The ends of the range are where a wrong signed mapping loses values.
					if constexpr (std::is_integral_v<T>)
					{
						// Overwrites the first two elements, so an integer image needs at least
						// two. For a signed byte they become -128 and 127.
						image->setValueAt(0, static_cast<double>(std::numeric_limits<T>::lowest()));
						image->setValueAt(1, static_cast<double>(std::numeric_limits<T>::max()));
					}
					return 0;
				},
				[] { return 0; });
			return image;
		}

		struct FormatCase
		{
			PixelType type;
			int channels;
			int slices;
		};

		std::vector<FormatCase> allFormats()
		{
			std::vector<FormatCase> cases;
			// 6 types * 4 channel counts * 2 slice counts make 48 cases.
			for (PixelType type : {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::HFloat, PixelType::Float})
				for (int channels = 1; channels <= 4; ++channels)
					for (int slices : {1, 4})
						cases.push_back({type, channels, slices});
			return cases;
		}

		std::string caseName(const FormatCase& format)
		{
			return std::string(pixelTypeName(format.type)) + " " + std::to_string(format.channels) + " channel(s) " + (format.slices > 1 ? "3D" : "2D");
		}

		/// Copies a texture's texels unchanged (normalised values) into a four-channel float target.
		std::unique_ptr<MemImage> sampleThroughShader(const GL::Texture& source)
		{
			// texelFetch takes integer texel coordinates and applies no filtering. A 3D sampler
			// needs the layer as a third coordinate.
			const std::string sampler = source.is3D() ? "sampler3D" : "sampler2D";
			const std::string coordinate = source.is3D() ? "ivec3(ivec2(gl_FragCoord.xy), layer)" : "ivec2(gl_FragCoord.xy)";
			const std::string fragment = "#version 450\nlayout(binding = 0) uniform " + sampler + " source;\nuniform int layer;\nout vec4 color;\n"
										 "void main() { color = texelFetch(source, " + coordinate + ", 0); }\n";
			GL::Program* program = GL::ProgramCache::global().get(GL::FullscreenSquare::vertexShader(), fragment);
			EXPECT_NE(program, nullptr);
			ImageDescriptor d(PixelType::Float, source.width(), source.height(), source.slices(), 4);
			auto target = GL::Texture::create(d);
			GL::StateGuard guard;
			GL::Framebuffer framebuffer;
			program->use();
			// Unit 0 matches the binding = 0 in the shader text.
			source.bind(0);
			for (int layer = 0; layer < source.slices(); ++layer)
			{
				EXPECT_TRUE(framebuffer.attach(*target, layer));
				framebuffer.bind();
				// The 2D shader declares layer but never reads it, so the uniform may be dropped
				// there and the call may fail. The result is therefore ignored.
				program->setArgument("layer", layer);
				GL::FullscreenSquare::get()->draw();
			}
			auto result = MemImage::create(d);
			EXPECT_TRUE(target->download(*result));
			return result;
		}
	}

	// Every format is one loop iteration rather than one test: each test runs in its own process
	// under CTest, and a GL context costs about a second to create there.
	class TextureFormatTest : public GlTest
	{
	protected:
		// An ASSERT inside check returns from that call alone, so the remaining formats still run.
		// The trace adds the format's name to each failure.
		template <class Check>
		void forEachFormat(Check check)
		{
			for (const FormatCase& format : allFormats())
			{
				SCOPED_TRACE(caseName(format));
				// With a width of 7, a one-channel byte row has 7 bytes. GL's default row
				// alignment of 4 would step 8, so a transfer that ignores alignment shows up.
				check(ImageDescriptor(format.type, 7, 5, format.slices, format.channels));
				expectNoGlError(caseName(format).c_str());
			}
		}
	};

	TEST_F(TextureFormatTest, UploadDownloadIsBitExact)
	{
		forEachFormat([](const ImageDescriptor& d) {
			const auto image = randomImage(d, 17);
			auto texture = GL::Texture::fromImage(*image);
			ASSERT_NE(texture, nullptr);
			EXPECT_EQ(texture->is3D(), d.slices > 1);
			auto back = MemImage::create(d);
			ASSERT_TRUE(texture->download(*back));
			// Compares raw bytes, so even a change that leaves the numeric value equal, such as
			// the sign of a zero, would fail.
			EXPECT_EQ(std::memcmp(image->rawData(), back->rawData(), static_cast<size_t>(image->byteSize())), 0);
		});
	}

	TEST_F(TextureFormatTest, ShadersSeeNormalisedValues)
	{
		forEachFormat([](const ImageDescriptor& d) {
			const auto image = randomImage(d, 5);
			auto texture = GL::Texture::fromImage(*image);
			ASSERT_NE(texture, nullptr);
			const auto sampled = sampleThroughShader(*texture);
			// The source packs d.channels values per pixel, the sampled target four. With two
			// channels, pixel 3 channel 1 is element 7 in the source and 13 in the target.
			// Channels the source lacks are not compared.
			for (std::int64_t pixel = 0; pixel < d.size(); ++pixel)
				for (int c = 0; c < d.channels; ++c)
				{
					const double expected = GlUtils::storageToNormalized(image->valueAt(pixel * d.channels + c), d.pixelType);
					// The tolerance is absolute up to magnitude 1 and relative above it: 1e-6 for
					// a value of 0.5, 5e-4 for 500.
					ASSERT_NEAR(sampled->valueAt(pixel * 4 + c), expected, 1e-6 * std::max(1.0, std::abs(expected))) << "pixel " << pixel << " channel " << c;
				}
		});
	}

	using TextureTest = GlTest;

	TEST_F(TextureTest, CpuOnlyTypesAndChannelCountsAreRefused)
	{
		Log::Capture capture;
		for (PixelType type : {PixelType::Int, PixelType::UInt, PixelType::Double})
		{
			EXPECT_FALSE(GL::Texture::isSupported(type, 1)) << pixelTypeName(type);
			EXPECT_EQ(GL::Texture::create(ImageDescriptor(type, 4, 4)), nullptr);
		}
		EXPECT_FALSE(GL::Texture::isSupported(PixelType::Float, 5));
		EXPECT_EQ(GL::Texture::create(ImageDescriptor(PixelType::Float, 4, 4, 1, 5)), nullptr);
		EXPECT_EQ(GL::Texture::create(ImageDescriptor(PixelType::Float, 0, 4)), nullptr);
		// Five create() calls were refused: three types, five channels and zero width. The
		// isSupported() queries add no entries.
		EXPECT_EQ(capture.entries("GL.Texture", Log::Error).size(), 5u);
		expectNoGlError();
	}

	TEST_F(TextureTest, MismatchedImagesAreRefusedAndContentsKept)
	{
		const auto image = randomImage(ImageDescriptor(PixelType::UShort, 6, 4, 1, 2), 3);
		auto texture = GL::Texture::fromImage(*image);
		ASSERT_NE(texture, nullptr);
		Log::Capture capture;
		// Each descriptor differs from the texture in one respect: type, height or channel count.
		for (const ImageDescriptor& other : {ImageDescriptor(PixelType::UByte, 6, 4, 1, 2), ImageDescriptor(PixelType::UShort, 6, 5, 1, 2),
											 ImageDescriptor(PixelType::UShort, 6, 4, 1, 1)})
		{
			auto wrong = MemImage::create(other);
			EXPECT_FALSE(texture->upload(*wrong));
			EXPECT_FALSE(texture->download(*wrong));
		}
		// Three images, each refused once by upload and once by download.
		EXPECT_EQ(capture.entries("GL.Texture", Log::Error).size(), 6u);
		auto back = MemImage::create(image->descriptor());
		ASSERT_TRUE(texture->download(*back));
		EXPECT_EQ(std::memcmp(image->rawData(), back->rawData(), static_cast<size_t>(image->byteSize())), 0);
		expectNoGlError();
	}

	TEST_F(TextureTest, TransfersLeaveCallerPixelStoreStateAlone)
	{
		// Rows here are 3 * 3 = 9 bytes. These settings would make GL step 16 bytes per row on
		// upload and 10 on download, so the transfers have to use an alignment of their own and
		// then put these back.
		glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
		glPixelStorei(GL_PACK_ALIGNMENT, 2);
		const auto image = randomImage(ImageDescriptor(PixelType::UByte, 3, 3, 1, 3), 9);
		auto texture = GL::Texture::fromImage(*image);
		ASSERT_NE(texture, nullptr);
		auto back = MemImage::create(image->descriptor());
		ASSERT_TRUE(texture->download(*back));
		EXPECT_EQ(std::memcmp(image->rawData(), back->rawData(), static_cast<size_t>(image->byteSize())), 0);
		GLint unpack = 0, pack = 0;
		glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
		glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
		EXPECT_EQ(unpack, 8);
		EXPECT_EQ(pack, 2);
		// 4 is GL's initial value, put back for whatever uses the context next.
		glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
		glPixelStorei(GL_PACK_ALIGNMENT, 4);
		expectNoGlError();
	}

	TEST(GlUtilsTest, NormalisedRangesMapTypeRangeOntoUnitInterval)
	{
		// The whole stored range is spread over 0 to 1, so for signed types 0 stands for the
		// lowest value and not for a stored zero.
		EXPECT_EQ(GlUtils::normalizedToStorage(0.0, PixelType::Byte), -128.0);
		EXPECT_EQ(GlUtils::normalizedToStorage(1.0, PixelType::Byte), 127.0);
		EXPECT_EQ(GlUtils::normalizedToStorage(1.0, PixelType::UShort), 65535.0);
		EXPECT_EQ(GlUtils::normalizedToStorage(0.0, PixelType::Short), -32768.0);
		EXPECT_EQ(GlUtils::normalizedToStorage(0.25, PixelType::Float), 0.25);
		// On a straight line between those ends 0.3 lands at 0.3 * 65535 - 32768 = -13107.5.
		// Getting 0.3 back exactly requires that the stored value is not rounded to an integer on
		// the way.
		EXPECT_EQ(GlUtils::storageToNormalized(GlUtils::normalizedToStorage(0.3, PixelType::Short), PixelType::Short), 0.3);
	}
}
