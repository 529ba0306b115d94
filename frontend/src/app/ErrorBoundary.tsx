import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "../components";

interface State {
  error: unknown;
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Arayüz hatası:", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const e = this.state.error;
    const message = e instanceof Error && e.message ? e.message : e && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : "Bilinmeyen hata";
    return (
      <div className="error-screen" role="alert">
        <div className="error-screen-box">
          <h1>Bir sorun oluştu</h1>
          <p>
            Pencere gösterilirken beklenmeyen bir hata oldu. Yeniden yüklemek çoğu zaman sorunu giderir. Ekran paylaşımı açıksa açık kalır; kapatmak için yeniden yükledikten sonra paylaşım anahtarını kullanın.
          </p>
          <pre className="error-screen-message">{message || "Bilinmeyen hata"}</pre>
          <Button variant="primary" onClick={() => window.location.reload()}>
            Yeniden yükle
          </Button>
        </div>
      </div>
    );
  }
}
