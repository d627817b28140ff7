#include "reconstruction/GlFourierFilter1D.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/Properties.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr double pi = 3.141592653589793;
		constexpr double piSquared = 9.869604401089358;

		double ramLak(int n, double tau2)
		{
			if (n == 0)
				return 1.0 / (4.0 * tau2);
			if (n % 2 == 0)
				return 0.0;
			return -1.0 / (double(n) * n * piSquared * tau2);
		}

		float sheppLogan(int n, double tau2)
		{
			// The denominator is rounded to single precision first, as the kernel has always been
			// built; the centre tap is the same formula at n = 0.
			const float denominator = static_cast<float>(piSquared * tau2 * (4.0 * double(n) * n - 1.0));
			return -2.0f / denominator;
		}

		double sinc(int k)
		{
			const double x = k * pi / 2.0;
			return std::sin(x) / x;
		}

		double hamming(int n, double alpha, double tau2)
		{
			if (n == 0)
				return (0.25 * alpha - 0.125 * (1.0 - alpha) * (sinc(1) * sinc(1) + sinc(-1) * sinc(-1))) / tau2;
			if (n % 2 != 0)
			{
				const double c = (n * n == 1) ? 0.125 * (1.0 - alpha) : 0.0;
				return (c - 0.25 * alpha * sinc(n) * sinc(n)) / tau2;
			}
			return -0.125 * (1.0 - alpha) * (sinc(n + 1) * sinc(n + 1) + sinc(n - 1) * sinc(n - 1)) / tau2;
		}

		double parzen(int n, double tau2)
		{
			if (n == 0)
				return 0.04375 / tau2;
			const double g = n * pi;
			double d = 0.0;
			switch (((n % 4) + 4) % 4)
			{
			case 1: d = -24.0 * g + 384.0; break;
			case 3: d = -24.0 * g - 384.0; break;
			case 2: d = 24.0 * g + 48.0 * g; break;
			default: d = 24.0 * g - 48.0 * g; break;
			}
			return (-2.0 * g * g * g - 72.0 * g + d) / (4.0 * std::pow(g, 5.0) * tau2);
		}

		std::vector<PropertiesDetail::Attribute> rangeAttributes(const char* max)
		{
			return {{"min", "0.0"}, {"max", max}, {"decimals", "3"}};
		}
	}

	GlFourierFilter1D::GlFourierFilter1D(const SharedImageSet* input)
		: m_input(input)
	{
		configureDefaults();
	}

	GlFourierFilter1D::~GlFourierFilter1D() = default;

	int GlFourierFilter1D::kernelLength(int width) { return width <= 0 ? 1 : (width % 2 == 1 ? width : width + 1); }

	std::vector<float> GlFourierFilter1D::kernelTaps(int mode, double alpha, int width, double tau, bool normalize)
	{
		const int n = kernelLength(width);
		const int half = (n - 1) / 2;
		const double tau2 = tau * tau;
		std::vector<float> taps(static_cast<size_t>(n), 0.0f);
		for (int k = -half; k <= half; ++k)
		{
			float value = 0.0f;
			switch (mode)
			{
			case RamLak: value = static_cast<float>(ramLak(k, tau2)); break;
			case SheppLogan: value = sheppLogan(k, tau2); break;
			case Hamming: value = static_cast<float>(hamming(k, alpha, tau2)); break;
			case Parzen: value = static_cast<float>(parzen(k, tau2)); break;
			default: break;
			}
			taps[static_cast<size_t>(k + half)] = value;
		}
		if (normalize)
		{
			float sum = 0.0f;
			for (float t : taps)
				sum += t;
			if (sum != 0.0f)
				for (float& t : taps)
					t /= sum;
		}
		return taps;
	}

	const GL::Texture* GlFourierFilter1D::buildKernel(double tau, bool normalize)
	{
		const int width = (m_input && m_input->get(0)) ? m_input->get(0)->descriptor().width : 0;
		m_taps = kernelTaps(m_kernelMode, m_alpha, width, tau, normalize);
		ImageDescriptor descriptor(PixelType::Float, static_cast<int>(m_taps.size()), 1, 1, 1);
		auto image = MemImage::create(descriptor);
		std::copy(m_taps.begin(), m_taps.end(), static_cast<float*>(image->rawData()));
		m_kernel.reset();
		m_kernel = GL::Texture::fromImage(*image);
		return m_kernel.get();
	}

	bool GlFourierFilter1D::init()
	{
		if (!m_input || m_kernelMode < RamLak || m_kernelMode > Parzen)
			return false;
		if (!m_kernel)
			buildKernel(1.0, true);
		return m_kernel != nullptr;
	}

	bool GlFourierFilter1D::good() const { return m_kernel && m_input; }

	bool GlFourierFilter1D::setKernelSize(int, double scaling)
	{
		m_scaling = scaling;
		dropKernel();
		return init();
	}

	void GlFourierFilter1D::dropKernel()
	{
		m_kernel.reset();
		m_taps.clear();
	}

	void GlFourierFilter1D::setKernelMode(int mode)
	{
		m_kernelMode = mode;
		dropKernel();
	}

	void GlFourierFilter1D::setAlpha(double alpha)
	{
		m_alpha = alpha;
		dropKernel();
	}

	bool GlFourierFilter1D::parkerRequired() const
	{
		if (!m_input || m_input->empty())
			return false;
		const ConeBeamMetadata* metadata = ConeBeamMetadata::get(*m_input);
		if (!metadata)
			return false;
		double sdd = 0.0;
		double width = 0.0;
		double range = 0.0;
		if (metadata->usingLegacyGeometry())
		{
			sdd = metadata->geometry().sourceDetDistance;
			width = metadata->geometry().detSizeX;
			range = metadata->geometry().angleRange;
		}
		else
		{
			range = ParametricGeometryGenerator::getOrFitParametricGeometry(*m_input).p_angleRange.value();
			const GeometryUtils::RecordList records = GeometryUtils::perFrameGeometry(*m_input);
			for (int i = 0; i < m_input->size(); ++i)
				sdd += GeometryUtils::sourceToDetectorDistance(*m_input, i);
			for (const auto& record : records)
				if (record.imageDescriptorWorld)
					width += record.imageDescriptorWorld->descriptor.extent().x();
			// Sums of equal length stand for the means in the ratio below.
		}
		const double fan = 2.0 * std::atan(0.5 * width / sdd) * 180.0 / pi;
		if (!(std::abs(range) >= 180.0 + fan))
			return false;
		const int n = m_input->size();
		// A full circle of evenly spaced frames needs no short-scan weights.
		return !(n > 1 && std::abs(360.0 - std::abs(range) - std::abs(range) / (n - 1)) < 1e-6);
	}

	void GlFourierFilter1D::configureDefaults()
	{
		m_kernelMode = SheppLogan;
		m_scaling = 1.0;
		m_alpha = 0.54;
		m_useParker = parkerRequired();
		m_useWang = false;
		dropKernel();
	}

	void GlFourierFilter1D::configure(const Properties* properties)
	{
		if (!properties)
			return;
		properties->param("Kernel mode", m_kernelMode);
		properties->param("Scaling", m_scaling);
		if (m_kernelMode == Hamming)
		{
			m_alpha = 0.54;
			properties->param("Alpha", m_alpha);
		}
		if (!properties->param("Use Parker weights", m_useParker) && m_input)
			m_useParker = parkerRequired();
		properties->param("Use Wang weights", m_useWang);
		dropKernel();
	}

	void GlFourierFilter1D::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("Kernel mode", m_kernelMode, int(SheppLogan));
		properties->setParamType("Kernel mode", static_cast<PropertiesDetail::ParamType>(8));
		properties->setParamAttributes("Kernel mode", {{"values", "Ram-Lak, Shepp-Logan, Hamming, Parzen"}});
		properties->setParam("Scaling", m_scaling, 1.0);
		properties->setParamAttributes("Scaling", rangeAttributes("100.0"));
		if (m_kernelMode == Hamming)
		{
			properties->setParam("Alpha", m_alpha, 0.54);
			properties->setParamAttributes("Alpha", rangeAttributes("1.0"));
		}
		properties->setParam("Use Parker weights", m_useParker, parkerRequired());
		properties->setParam("Use Wang weights", m_useWang, false);
	}
}
