#include "reconstruction/GlRowConvolution.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/Buffer.h"
#include "host/gl/GlError.h"
#include "host/gl/GlExpr.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "host/lib/ImageMathGlsl.h"
#include "host/lib/SharedImage.h"
#include "host/gl/StoredTexels.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <functional>
#include <map>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.GlRowConvolution";
		constexpr int s_groupSize = 8;
		constexpr double s_pi = 3.141592653589793;

		int log2Of(int n)
		{
			int k = 0;
			while ((1 << k) < n)
				++k;
			return k;
		}

		std::string literal(double value)
		{
			char text[32];
			std::snprintf(text, sizeof text, "%.9g", value);
			return text;
		}

		/// A forward DFT of `length` (a power of two) on a register array, natural order in and
		/// out: bit-reversal swaps, then radix-2 stages with literal twiddle factors.
		std::string registerDft(int length)
		{
			const std::string n = std::to_string(length);
			std::string code = "void kestrionDft" + n + "(inout vec4 r[" + n + "])\n{\n\tvec4 t;\n";
			const int bits = log2Of(length);
			for (int i = 0; i < length; ++i)
			{
				int j = 0;
				for (int b = 0; b < bits; ++b)
					j |= ((i >> b) & 1) << (bits - 1 - b);
				if (i < j)
					code += "\tt = r[" + std::to_string(i) + "]; r[" + std::to_string(i) + "] = r[" + std::to_string(j) + "]; r[" + std::to_string(j) + "] = t;\n";
			}
			for (int span = 1; span < length; span <<= 1)
				for (int j = 0; j < span; ++j)
				{
					const double angle = -s_pi * j / span;
					const std::string w = "vec2(" + literal(std::cos(angle)) + ", " + literal(std::sin(angle)) + ")";
					for (int i0 = j; i0 < length; i0 += 2 * span)
					{
						const std::string a = "r[" + std::to_string(i0) + "]";
						const std::string b = "r[" + std::to_string(i0 + span) + "]";
						code += "\tt = " + (j == 0 ? b : "kestrionTwiddle(" + b + ", " + w + ")") + "; " + b + " = " + a + " - t; " + a + " += t;\n";
					}
				}
			return code + "}\n";
		}

		std::string index(const std::string& base, const std::string& stride, int k) { return base + " + " + stride + " * " + std::to_string(k); }

		/// The column, block and filter steps of a transform of blockLength x columnLength samples
		/// of rows `width` samples wide, unrolled so that the register arrays are indexed by
		/// constants only. Column n1 holds the samples n1 + R k: those at or past the width for
		/// every n1 are constant zeros in, and are not computed out.
		std::string transformFunctions(int blockLength, int columnLength, int width)
		{
			const std::string r = std::to_string(blockLength);
			const std::string c = std::to_string(columnLength);
			std::string code = registerDft(columnLength);
			if (blockLength != columnLength)
				code += registerDft(blockLength);
			const auto element = [](int k) { return "r[" + std::to_string(k) + "]"; };
			const auto column = [&](int k) { return index("n1", r, k); };
			const auto block = [](int k) { return "base + " + std::to_string(k); };
			// Whether sample n1 + R k lies in the row for every n1, for none, or for some.
			const auto inside = [&](int k) { return blockLength * k + blockLength <= width; };
			const auto outside = [&](int k) { return blockLength * k >= width; };

			code += "void kestrionForwardColumn(int n1)\n{\n\tvec4 r[" + c + "];\n";
			for (int k = 0; k < columnLength; ++k)
			{
				const std::string x = column(k);
				if (outside(k))
					code += "\t" + element(k) + " = vec4(0.0);\n";
				else if (inside(k))
					code += "\t" + element(k) + " = kestrionInput(" + x + ");\n";
				else
					code += "\t" + element(k) + " = " + x + " < kestrionSize.x ? kestrionInput(" + x + ") : vec4(0.0);\n";
			}
			code += "\tkestrionDft" + c + "(r);\n";
			for (int k = 0; k < columnLength; ++k)
				code += "\tdata[" + column(k) + "] = " +
				        (k > 0 ? "kestrionTwiddle(" + element(k) + ", kestrionTables[" + column(k) + "].zw)" : element(k)) + ";\n";
			code += "}\n";

			code += "void kestrionFilterBlock(int k1)\n{\n\tint base = " + r + " * k1;\n\tvec4 r[" + r + "];\n\tvec4 tables[" + r + "];\n";
			for (int k = 0; k < blockLength; ++k)
				code += "\t" + element(k) + " = data[" + block(k) + "];\n\ttables[" + std::to_string(k) + "] = kestrionTables[" + block(k) + "];\n";
			code += "\tkestrionDft" + r + "(r);\n";
			for (int k = 0; k < blockLength; ++k)
				code += "\t" + element(k) + " = kestrionTwiddle(" + element(k) + ", tables[" + std::to_string(k) + "].xy) * vec4(1.0, -1.0, 1.0, -1.0);\n";
			code += "\tkestrionDft" + r + "(r);\n";
			for (int k = 0; k < blockLength; ++k)
				code += "\tdata[" + block(k) + "] = " +
				        (k > 0 ? "kestrionTwiddle(" + element(k) + ", tables[" + std::to_string(k) + "].zw)" : element(k)) + ";\n";
			code += "}\n";

			code += "void kestrionInverseColumn(int n1)\n{\n\tvec4 r[" + c + "];\n";
			for (int k = 0; k < columnLength; ++k)
				code += "\t" + element(k) + " = data[" + column(k) + "];\n";
			code += "\tkestrionDft" + c + "(r);\n";
			for (int k = 0; k < columnLength; ++k)
			{
				const std::string x = column(k);
				if (inside(k))
					code += "\tkestrionOutput(" + x + ", " + element(k) + ");\n";
				else if (!outside(k))
					code += "\tif (" + x + " < kestrionSize.x)\n\t\tkestrionOutput(" + x + ", " + element(k) + ");\n";
			}
			return code + "}\n";
		}
	}

	/// Transform length, kernel spectrum and scratch image for one frame layout.
	struct GlRowConvolution::Plan
	{
		int width = 0;
		int height = 0;
		int size = 0;
		int log2 = 0;
		std::unique_ptr<GL::Buffer> tables;
		bool uniformTables = false; ///< the tables are a uniform block (else a storage buffer)
		std::unique_ptr<GL::Texture> filtered; ///< for stores that need the fragment pass
		std::string head, body;                ///< the program text before and after the input include
		std::map<std::string, GL::Program*> programs; ///< by input include code; owned by the global cache
	};

	GlRowConvolution::GlRowConvolution()
		: m_storePrograms(std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("KestrionCT/RowConvolution.frag", std::string()), 10))
	{
	}

	GlRowConvolution::~GlRowConvolution() = default;

	bool GlRowConvolution::setKernel(const GL::Texture* kernel)
	{
		if (!kernel || kernel->height() != 1 || kernel->slices() != 1 || kernel->channels() != 1 || kernel->width() < 1)
		{
			m_taps.clear();
			m_plan.reset();
			return false;
		}
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, kernel->width(), 1, 1, 1));
		if (!image || !kernel->download(*image))
		{
			m_taps.clear();
			m_plan.reset();
			return false;
		}
		const float* data = static_cast<const float*>(image->rawData());
		return setKernel(std::vector<float>(data, data + kernel->width()));
	}

	bool GlRowConvolution::setKernel(std::vector<float> taps)
	{
		m_plan.reset();
		m_taps.clear();
		if (taps.empty())
			return false;
		for (float t : taps)
			if (!std::isfinite(t))
				return false;
		m_taps = std::move(taps);
		return true;
	}

	bool GlRowConvolution::prepare(int width, int height)
	{
		if (m_plan && m_plan->width == width && m_plan->height == height)
			return true;
		m_plan.reset();
		auto plan = std::make_unique<Plan>();
		plan->width = width;
		plan->height = height;
		const int n = static_cast<int>(m_taps.size());
		const int centre = (n - 1) / 2;
		// Padding to the wider side of the kernel keeps wrapped samples off the row.
		plan->log2 = log2Of(std::max(2, width + std::max(centre, n - 1 - centre)));
		const int size = 1 << plan->log2;
		plan->size = size;

		// out(x) = sum_j taps[j] in(x + j - c) is a convolution with h(-(j - c)) = taps[j]: its
		// spectrum at k is sum_j taps[j] exp(+2 pi i k (j - c) / size), with every phase reduced
		// exactly in integers before it meets the trigonometric functions.
		const int blockLength = 1 << (plan->log2 / 2); // R
		const int columnLength = size / blockLength;  // C
		auto unit = [size](long long phase) {
			const double angle = 2.0 * s_pi * static_cast<double>(((phase % size) + size) % size) / size;
			return std::complex<double>(std::cos(angle), std::sin(angle));
		};
		// Both tables are stored in block order (position R k1 + k2 for frequency k1 + C k2), side
		// by side in one vec4 an entry.
		std::vector<float> tables(static_cast<size_t>(4 * size));
		for (int k1 = 0; k1 < columnLength; ++k1)
			for (int k2 = 0; k2 < blockLength; ++k2)
			{
				const int k = k1 + columnLength * k2;
				std::complex<double> sum = 0.0;
				for (int j = 0; j < n; ++j)
					sum += static_cast<double>(m_taps[static_cast<size_t>(j)]) * unit(static_cast<long long>(k) * (j - centre));
				sum /= static_cast<double>(size);
				const auto position = static_cast<size_t>(4 * (blockLength * k1 + k2));
				tables[position] = static_cast<float>(sum.real());
				tables[position + 1] = static_cast<float>(sum.imag());
				const std::complex<double> factor = unit(-static_cast<long long>(k2) * k1);
				tables[position + 2] = static_cast<float>(factor.real());
				tables[position + 3] = static_cast<float>(factor.imag());
			}
		const std::size_t bytes = tables.size() * sizeof(float);
		GLint uniformBlockBytes = 0;
		glGetIntegerv(GL_MAX_UNIFORM_BLOCK_SIZE, &uniformBlockBytes);
		plan->uniformTables = bytes <= static_cast<std::size_t>(std::max(0, uniformBlockBytes));
		plan->tables = std::make_unique<GL::Buffer>(plan->uniformTables ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER);
		if (!plan->tables->allocateBuffer(bytes, GL_STATIC_DRAW))
			return false;
		glNamedBufferSubData(plan->tables->id(), 0, static_cast<GLsizeiptr>(bytes), tables.data());
		m_plan = std::move(plan);
		return true;
	}

	GL::Program* GlRowConvolution::program(const GL::AbstractInclude& exprIn)
	{
		// Frames of one set bring the same include code: the program is found without assembling
		// its whole text again.
		const std::string includes = GL::assembleIncludes({&exprIn});
		if (auto known = m_plan->programs.find(includes); known != m_plan->programs.end())
			return known->second;
		if (m_plan->body.empty())
		{
			const auto text = Resource::query("KestrionCT/RowConvolution.comp");
			if (!text)
				return nullptr;
			const int blockLength = 1 << (m_plan->log2 / 2);
			const int columnLength = m_plan->size / blockLength;
			std::string body(text->text());
			const std::string marker = "KESTRION_FFT_FUNCTIONS";
			const auto at = body.find(marker);
			if (at == std::string::npos)
				return nullptr;
			body.replace(at, marker.size(), transformFunctions(blockLength, columnLength, m_plan->width));
			m_plan->head = "#version 450\n#define KESTRION_FFT_SIZE " + std::to_string(m_plan->size) + "\n#define KESTRION_FFT_R " +
			               std::to_string(blockLength) + "\n#define KESTRION_FFT_C " + std::to_string(columnLength) +
			               "\n#define KESTRION_GROUP_SIZE " + std::to_string(s_groupSize) + "\n" +
			               (m_plan->uniformTables ? "#define KESTRION_TABLES_UNIFORM 1\n" : "") + "#define KESTRION_INCLUDE_exprIn 1\n" +
			               // Assembled as the image programs assemble their fragment stages, so that the
			               // include's code finds the engine's functions.
			               ImageMath::glslPreamble() + GL::storedTexelFunctions();
			m_plan->body = std::move(body);
		}
		const std::string source = m_plan->head + includes + m_plan->body;
		std::string log;
		GL::Program* result = GL::ProgramCache::global().getCompute(source, &log);
		if (!result)
			Log::log(Log::Error, s_category, "The row convolution program does not build: " + log);
		else
			m_plan->programs.emplace(includes, result);
		return result;
	}

	bool GlRowConvolution::compute(const ImageMath::ExprBase& input, SharedImage& output, const ImageMath::ExprBase* update)
	{
		const ImageDescriptor& d = output.descriptor();
		if (m_taps.empty() || d.channels != 1 || d.slices != 1 || !prepare(d.width, d.height))
			return false;
		// A float target without update takes the result straight from the transform; anything
		// else goes through a float scratch image and the fragment pass that maps and fuses.
		const bool direct = !update && d.pixelType == PixelType::Float;
		if (!direct && !m_plan->filtered)
		{
			m_plan->filtered = GL::Texture::create(ImageDescriptor(PixelType::Float, d.width, d.height, 1, 1));
			if (!m_plan->filtered)
				return false;
		}
		GL::StateGuard guard;
		GL::BlendOff blend;

		ImageMath::GlExpr inputInclude(input.glExprInterface(), true);
		auto exprIn = inputInclude.createMultiInclude("exprIn");
		GL::Program* transform = program(*exprIn);
		if (!transform)
			return false;
		// A direct pass writes the whole frame, so a frame without a GPU copy gets a new texture
		// without its CPU copy (zeros for a fresh result set) being uploaded first. The copy stays
		// marked stale until the pass has run: after a failure the CPU copy still holds the frame.
		GL::Texture* target = nullptr;
		if (direct && !output.hasGl())
		{
			auto texture = GL::Texture::createOverwritten(d);
			target = texture.get();
			if (texture)
				output.setGl(std::make_unique<GL::ImageTexture>(std::move(texture)));
		}
		else
			target = GL::currentTexture(output);
		if (!target)
			return false;
		GLint previousProgram = 0;
		glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
		bool ok = exprIn->setIncludeArguments(*transform);
		transform->setArgument("kestrionSize", Eigen::Vector2i(d.width, d.height));
		transform->setArgument("kestrionRowsPerInvocation", 4);
		transform->setArgument("kestrionFftR", 1 << (m_plan->log2 / 2));
		transform->setArgument("kestrionFftC", m_plan->size >> (m_plan->log2 / 2));
		transform->setArgument("kestrionStoreShift", direct ? d.shift : 0.0);
		transform->setArgument("kestrionStoreScale", direct ? d.scale : 1.0);
		transform->use();
		glBindImageTexture(0, direct ? target->id() : m_plan->filtered->id(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
		const GLenum tablesTarget = m_plan->uniformTables ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER;
		glBindBufferBase(tablesTarget, 0, m_plan->tables->id());
		const int invocations = (d.height + 3) / 4;
		if (ok)
			glDispatchCompute(static_cast<GLuint>((invocations + s_groupSize - 1) / s_groupSize), 1, 1);
		glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
		glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
		glBindBufferBase(tablesTarget, 0, 0);
		for (int unit = 0; unit < transform->reservedTextureUnits(); ++unit)
			glBindTextureUnit(static_cast<GLuint>(unit), 0);
		transform->releaseTextureUnits();
		GL::restoreProgram(previousProgram);
		if (GL::takeErrors("GlRowConvolution::compute") != GL_NO_ERROR || !ok)
			return false;
		if (!direct && !store(output, *target, update))
			return false;
		output.setDirtyGl();
		return true;
	}

	bool GlRowConvolution::store(SharedImage& output, GL::Texture& target, const ImageMath::ExprBase* update)
	{
		// An update may read the output frame itself, so it renders into a scratch texture that is
		// copied over instead of sampling its target.
		const ImageDescriptor& d = output.descriptor();
		std::unique_ptr<ImageMath::GlExpr> updateInclude;
		std::shared_ptr<GL::MultiAbstractInclude<ImageMath::GlExpr>> exprOut;
		if (update)
		{
			updateInclude = std::make_unique<ImageMath::GlExpr>(update->glExprInterface(), true);
			exprOut = updateInclude->createMultiInclude("exprOut");
		}
		GL::ImageProgram* program = m_storePrograms->getProgram({exprOut.get()}, "");
		if (!program)
			return false;
		std::unique_ptr<GL::Texture> scratch;
		if (update)
		{
			scratch = GL::Texture::create(target.descriptor());
			if (!scratch)
				return false;
		}
		program->enable();
		bool ok = !exprOut || exprOut->setIncludeArguments(program->program());
		ok = program->bindImage("kestrionFiltered", *m_plan->filtered) && ok;
		ok = ok && program->compute(scratch ? *scratch : target, d.shift, d.scale);
		program->unbindImages(true);
		program->disable();
		if (!ok)
			return false;
		if (scratch)
			glCopyImageSubData(scratch->id(), scratch->target(), 0, 0, 0, 0, target.id(), target.target(), 0, 0, 0, 0, d.width, d.height, 1);
		return true;
	}

	void convolveRows(std::span<const float> in, std::span<float> out, int width, int height, std::span<const float> taps)
	{
		const int n = static_cast<int>(taps.size());
		const int centre = (n - 1) / 2;
#pragma omp parallel for schedule(static)
		for (int y = 0; y < height; ++y)
		{
			const float* row = in.data() + static_cast<std::ptrdiff_t>(y) * width;
			float* result = out.data() + static_cast<std::ptrdiff_t>(y) * width;
			for (int x = 0; x < width; ++x)
			{
				const int first = std::max(0, centre - x);
				const int last = std::min(n - 1, width - 1 - x + centre);
				double sum = 0.0;
				for (int j = first; j <= last; ++j)
					sum += static_cast<double>(taps[static_cast<size_t>(j)]) * row[x + j - centre];
				result[x] = static_cast<float>(sum);
			}
		}
	}
}
