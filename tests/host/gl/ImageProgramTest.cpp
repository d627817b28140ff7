// Image programs from a resource: variants with includes, their cache and the rendered values.
#include "host/core/Resource.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

namespace
{
	using namespace Kestrion;

	/// One resource: writes the include's constant, plus one where "offset" is included.
	class SourceRepository : public Resource::Repository
	{
	public:
		std::string name() const override { return "Test"; }
		// The name arrives without the repository prefix: the test asks for "Test/Constant.frag",
		// whose first part matches name().
		bool contains(std::string_view name) const override { return name == "Constant.frag"; }
		std::optional<ByteBuffer> query(std::string_view name) const override
		{
			if (!contains(name))
				return std::nullopt;
			// The text has no version line and does not define KESTRION_SAMPLER, so both must come
			// from the program that wraps it. Adding 0.25 to the layer gives each slice its own
			// value, 2.25 for slice 2.
			const std::string text = "layout(location = 0) out vec4 result;\n"
			                         "uniform KESTRION_SAMPLER unused;\n"
			                         "void main() {\n"
			                         "#ifdef KESTRION_INCLUDE_offset\n"
			                         "\tresult = vec4(offsetValue());\n"
			                         "#else\n"
			                         "\tresult = vec4(float(gl_Layer) + 0.25);\n"
			                         "#endif\n}\n";
			return ByteBuffer(ByteBufferView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
		}
	};

	// The value is written into the shader as a literal, 1.5 becoming 1.500000, so two offsets
	// yield different source and need separate variants.
	class Offset : public GL::AbstractInclude
	{
	public:
		explicit Offset(float v)
			: m_value(v)
		{
		}
		std::string includeCode() const override { return "float offsetValue() { return " + std::to_string(m_value) + "; }\n"; }

	private:
		float m_value;
	};

	class OffsetInstance : public GL::MultiAbstractIncludeBase
	{
	public:
		// The name "offset" is what the shader text tests for as KESTRION_INCLUDE_offset.
		explicit OffsetInstance(const Offset& offset)
			: MultiAbstractIncludeBase(&offset, "", "offset", {})
		{
		}
	};

	class ImageProgramTest : public Kestrion::Test::GlTest
	{
	protected:
		void SetUp() override
		{
			GlTest::SetUp();
			// The repository is registered by address, so TearDown has to remove it before the
			// fixture and its member are destroyed.
			Resource::addRepository(&m_repository);
		}
		void TearDown() override
		{
			Resource::removeRepository(&m_repository);
			GlTest::TearDown();
		}
		SourceRepository m_repository;
	};

	// Renders the whole target and returns one inner pixel of the given slice.
	float render(GL::ImageProgram& program, const ImageDescriptor& d, int slice)
	{
		auto target = GL::Texture::create(d);
		program.enable();
		EXPECT_TRUE(program.compute(*target));
		program.disable();
		TypedImage<float> image(d);
		EXPECT_TRUE(target->download(image));
		return image.at(1, 1, slice);
	}

	TEST_F(ImageProgramTest, VariantsAreCachedUpToTheCapacity)
	{
		GL::ProgramCache cache(std::make_unique<GL::ImageProgram>("Test/Constant.frag", GL::ImageProgram::genericSamplerDefine(true)), 2);
		Offset a(1.5f), b(2.5f);
		OffsetInstance ia(a), ib(b);
		const ImageDescriptor volume(PixelType::Float, 4, 4, 3, 1);
		GL::ImageProgram* plain = cache.getProgram({nullptr}, "");
		ASSERT_TRUE(plain);
		EXPECT_EQ(render(*plain, volume, 2), 2.25f) << "every slice is rendered";
		EXPECT_EQ(render(*cache.getProgram({&ia}, ""), volume, 0), 1.5f);
		// This hit compiles nothing, but it makes the plain variant more recent than ia, so ib
		// pushes out ia next.
		EXPECT_EQ(cache.getProgram({nullptr}, ""), plain);
		EXPECT_EQ(cache.compilations(), 2u);
		EXPECT_EQ(render(*cache.getProgram({&ib}, ""), volume, 1), 2.5f);
		EXPECT_EQ(cache.compilations(), 3u);
		cache.getProgram({&ia}, "");
		EXPECT_EQ(cache.compilations(), 4u) << "the least recently used variant was dropped";
		// Requesting ia again left ib and ia in the two places, so the plain variant has to be
		// compiled a second time.
		cache.getProgram({nullptr}, "");
		EXPECT_EQ(cache.compilations(), 5u);
		Kestrion::Test::expectNoGlError("image programs");
	}
}
