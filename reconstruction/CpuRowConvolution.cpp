#include "reconstruction/CpuRowConvolution.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>

namespace Kestrion::CT
{
	namespace
	{
		/// Rows transformed together: enough to amortise each call, few enough that the block stays
		/// in a core's cache.
		constexpr int s_rowsPerBlock = 16;

		/// The smallest even length of small prime factors from `n` on: the packed spectrum of an
		/// even length ends in a real element, which keeps its product below one loop.
		int evenTransformLength(int n)
		{
			int length = cv::getOptimalDFTSize(n);
			while (length % 2 != 0)
				length = cv::getOptimalDFTSize(length + 1);
			return length;
		}

		/// The shortest circular convolution of rows of `width` with `n` taps (centre c = (n - 1) / 2)
		/// that gives the row's linear one: the kernel's lags, -a to c with a = n - 1 - c, must
		/// stay apart (n), and no lag of another period may reach an output from a pixel of the
		/// row, at most width - 1 away (width + max(a, c)). A ramp kernel of 2 width - 1 taps
		/// needs 2 width - 1, where the full linear convolution, width + n - 1, would take 3 width - 2.
		int shortestLength(int n, int width)
		{
			n = std::max(1, n);
			const int c = (n - 1) / 2, a = n - 1 - c;
			return std::max(n, width + std::max(a, c));
		}
	}

	CpuRowConvolution::CpuRowConvolution(std::span<const float> taps, int width)
		: m_width(std::max(1, width))
		, m_length(evenTransformLength(shortestLength(static_cast<int>(taps.size()), m_width)))
	{
		// Tap j weighs the pixel j - c to the right of the output, so the kernel of the circular
		// convolution holds it at lag c - j.
		const int n = static_cast<int>(taps.size());
		const int centre = (n - 1) / 2;
		cv::Mat kernel = cv::Mat::zeros(1, m_length, CV_64F);
		for (int j = 0; j < n; ++j)
			kernel.at<double>(0, ((centre - j) % m_length + m_length) % m_length) = taps[static_cast<size_t>(j)];
		cv::Mat spectrum;
		cv::dft(kernel, spectrum, 0);
		m_spectrum.resize(static_cast<size_t>(m_length));
		for (int k = 0; k < m_length; ++k)
			m_spectrum[static_cast<size_t>(k)] = static_cast<float>(spectrum.at<double>(0, k));
	}

	void CpuRowConvolution::filter(const float* in, float* out, int height, double shift, double scale) const
	{
		const int L = m_length;
		const int W = m_width;
		cv::Mat block(s_rowsPerBlock, L, CV_32F);
		const float* K = m_spectrum.data();
		const bool mapped = shift != 0.0 || scale != 1.0;
		for (int first = 0; first < height; first += s_rowsPerBlock)
		{
			const int rows = std::min(s_rowsPerBlock, height - first);
			cv::Mat part = block.rowRange(0, rows);
			for (int r = 0; r < rows; ++r)
			{
				float* row = part.ptr<float>(r);
				std::memcpy(row, in + static_cast<std::ptrdiff_t>(first + r) * W, sizeof(float) * static_cast<size_t>(W));
				std::fill(row + W, row + L, 0.0f);
			}
			cv::dft(part, part, cv::DFT_ROWS);
			// The packed layout of an even length: the real parts at 0 and L / 2 first and last,
			// the complex elements 1 to L / 2 - 1 as (re, im) pairs between them.
			for (int r = 0; r < rows; ++r)
			{
				float* p = part.ptr<float>(r);
				p[0] *= K[0];
				p[L - 1] *= K[L - 1];
				for (int k = 1; k < L - 1; k += 2)
				{
					const float re = p[k] * K[k] - p[k + 1] * K[k + 1];
					const float im = p[k] * K[k + 1] + p[k + 1] * K[k];
					p[k] = re;
					p[k + 1] = im;
				}
			}
			cv::dft(part, part, cv::DFT_ROWS | cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
			for (int r = 0; r < rows; ++r)
			{
				const float* row = part.ptr<float>(r);
				float* target = out + static_cast<std::ptrdiff_t>(first + r) * W;
				if (!mapped)
					std::memcpy(target, row, sizeof(float) * static_cast<size_t>(W));
				else
					for (int x = 0; x < W; ++x)
						target[x] = static_cast<float>((row[x] + shift) * scale);
			}
		}
	}
}
