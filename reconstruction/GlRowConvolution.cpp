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
#include "host/lib/SharedImage.h"

#include <epoxy/gl.h>

#include <cmath>
#include <complex>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.GlRowConvolution";
		constexpr int s_groupSize = 8;
		constexpr double s_pi = 3.141592653589793;

		/// Switches blending off for the passes and restores it.
		class BlendOff
		{
		public:
			BlendOff()
				: m_enabled(glIsEnabled(GL_BLEND))
			{
				glDisable(GL_BLEND);
			}
			~BlendOff()
			{
				if (m_enabled)
					glEnable(GL_BLEND);
			}
			BlendOff(const BlendOff&) = delete;
			BlendOff& operator=(const BlendOff&) = delete;

		private:
			GLboolean m_enabled;
		};

		int log2Of(int n)
		{
			int k = 0;
			while ((1 << k) < n)
				++k;
			return k;
		}
	}

	/// Transform length, kernel spectrum and program for one row width.
	struct GlRowConvolution::Plan
	{
		int width = 0;
		int size = 0;
		std::unique_ptr<GL::Buffer> tables;
		GL::Program* program = nullptr;
		std::unique_ptr<GL::Texture> source;
		std::unique_ptr<GL::Texture> filtered;
		int height = 0;
	};

	GlRowConvolution::GlRowConvolution()
		: m_inputPrograms(std::make_unique<GL::ProgramCache>(
		      std::make_unique<GL::ImageProgram>("KestrionCT/IdentityOperator.frag", GL::ImageProgram::genericSamplerDefine(false)), 10))
		, m_storePrograms(std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("KestrionCT/RowConvolution.frag", std::string()), 10))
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

	bool GlRowConvolution::prepare(int width)
	{
		if (m_plan && m_plan->width == width)
			return m_plan->program != nullptr;
		m_plan = std::make_unique<Plan>();
		m_plan->width = width;
		const int n = static_cast<int>(m_taps.size());
		const int centre = (n - 1) / 2;
		// Padding to the wider side of the kernel keeps wrapped samples off the row.
		const int log2 = log2Of(std::max(2, width + std::max(centre, n - 1 - centre)));
		const int size = 1 << log2;
		m_plan->size = size;

		// out(x) = sum_j taps[j] in(x + j - c) is a convolution with h(-(j - c)) = taps[j]: its
		// spectrum at k is sum_j taps[j] exp(+2 pi i k (j - c) / size), with the phase reduced
		// exactly in integers before it meets the trigonometric functions.
		std::vector<float> tables(static_cast<size_t>(3 * size));
		for (int k = 0; k < size; ++k)
		{
			std::complex<double> sum = 0.0;
			for (int j = 0; j < n; ++j)
			{
				const long long phase = ((static_cast<long long>(k) * (j - centre)) % size + size) % size;
				const double angle = 2.0 * s_pi * static_cast<double>(phase) / size;
				sum += static_cast<double>(m_taps[static_cast<size_t>(j)]) * std::complex<double>(std::cos(angle), std::sin(angle));
			}
			sum /= static_cast<double>(size);
			tables[static_cast<size_t>(2 * k)] = static_cast<float>(sum.real());
			tables[static_cast<size_t>(2 * k + 1)] = static_cast<float>(sum.imag());
		}
		for (int m = 0; m < size / 2; ++m)
		{
			const double angle = -2.0 * s_pi * m / size;
			tables[static_cast<size_t>(2 * size + 2 * m)] = static_cast<float>(std::cos(angle));
			tables[static_cast<size_t>(2 * size + 2 * m + 1)] = static_cast<float>(std::sin(angle));
		}
		m_plan->tables = std::make_unique<GL::Buffer>(GL_SHADER_STORAGE_BUFFER);
		const std::size_t bytes = tables.size() * sizeof(float);
		if (!m_plan->tables->allocateBuffer(bytes, GL_STATIC_DRAW))
			return false;
		glNamedBufferSubData(m_plan->tables->id(), 0, static_cast<GLsizeiptr>(bytes), tables.data());

		const auto text = Resource::query("KestrionCT/RowConvolution.comp");
		if (!text)
			return false;
		const std::string source = "#version 450\n#define KESTRION_FFT_SIZE " + std::to_string(size) + "\n#define KESTRION_FFT_LOG2 " +
		                           std::to_string(log2) + "\n#define KESTRION_GROUP_SIZE " + std::to_string(s_groupSize) + "\n" +
		                           std::string(text->text());
		std::string log;
		m_plan->program = GL::ProgramCache::global().getCompute(source, &log);
		if (!m_plan->program)
			Log::log(Log::Error, s_category, "The row convolution program does not build: " + log);
		return m_plan->program != nullptr;
	}

	bool GlRowConvolution::compute(const ImageMath::ExprBase& input, SharedImage& output, const ImageMath::ExprBase* update)
	{
		const ImageDescriptor& d = output.descriptor();
		if (m_taps.empty() || d.channels != 1 || d.slices != 1)
			return false;
		if (!prepare(d.width))
			return false;
		Plan& plan = *m_plan;
		if (!plan.source || plan.height != d.height)
		{
			const ImageDescriptor scratch(PixelType::Float, d.width, d.height, 1, 1);
			plan.source = GL::Texture::create(scratch);
			plan.filtered = GL::Texture::create(scratch);
			plan.height = d.height;
			if (!plan.source || !plan.filtered)
			{
				plan.source.reset();
				return false;
			}
		}
		GL::Texture* target = GL::currentTexture(output);
		if (!target)
			return false;

		GL::StateGuard guard;
		BlendOff blend;

		// Pass 1: the input expression, evaluated once per pixel instead of once per tap.
		{
			ImageMath::GlExpr include(input.glExprInterface(), true);
			auto exprIn = include.createMultiInclude("exprIn");
			GL::ImageProgram* program = m_inputPrograms->getProgram({nullptr, nullptr, exprIn.get(), nullptr}, "");
			if (!program)
				return false;
			program->enable();
			bool ok = exprIn->setIncludeArguments(program->program());
			ok = ok && program->compute(*plan.source);
			program->unbindImages(true);
			program->disable();
			if (!ok)
				return false;
		}

		// Pass 2: the filtering.
		{
			GLint previousProgram = 0;
			glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
			glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
			plan.program->setArgument("kestrionSize", Eigen::Vector2i(d.width, d.height));
			plan.program->use();
			plan.source->bind(0);
			glBindImageTexture(0, plan.filtered->id(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
			glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, plan.tables->id());
			const int pairs = (d.height + 1) / 2;
			glDispatchCompute(static_cast<GLuint>((pairs + s_groupSize - 1) / s_groupSize), 1, 1);
			glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
			glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
			glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
			glBindTextureUnit(0, 0);
			glUseProgram(static_cast<GLuint>(previousProgram));
			if (GL::takeErrors("GlRowConvolution::compute") != GL_NO_ERROR)
				return false;
		}

		// Pass 3: the store, fused with the update. An update may read the output frame itself, so
		// it renders into a scratch texture that is copied over instead of sampling its target.
		std::unique_ptr<ImageMath::GlExpr> updateInclude;
		std::shared_ptr<GL::MultiAbstractInclude<ImageMath::GlExpr>> exprOut;
		if (update)
		{
			updateInclude = std::make_unique<ImageMath::GlExpr>(update->glExprInterface(), true);
			exprOut = updateInclude->createMultiInclude("exprOut");
		}
		GL::ImageProgram* program = m_storePrograms->getProgram({nullptr, nullptr, exprOut.get()}, "");
		if (!program)
			return false;
		std::unique_ptr<GL::Texture> scratch;
		if (update)
		{
			scratch = GL::Texture::create(target->descriptor());
			if (!scratch)
				return false;
		}
		program->enable();
		bool ok = !exprOut || exprOut->setIncludeArguments(program->program());
		ok = program->bindImage("kestrionFiltered", *plan.filtered) && ok;
		ok = ok && program->compute(scratch ? *scratch : *target, d.shift, d.scale);
		program->unbindImages(true);
		program->disable();
		if (!ok)
			return false;
		if (scratch)
			glCopyImageSubData(scratch->id(), scratch->target(), 0, 0, 0, 0, target->id(), target->target(), 0, 0, 0, 0, d.width, d.height, 1);
		output.setDirtyGl();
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
